// The parts of the history that need no server: the periods of --since, the summary's
// percentiles, how a long history is grouped for the chart, the Prometheus text, and
// the rows a file gives back after they were added.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "figures/loaded_latency.h"
#include "history/history_command.h"
#include "history/history_plot.h"
#include "history/history_store.h"
#include "history/history_summary.h"
#include "history/prometheus_textfile.h"
#include "history/run_row.h"

namespace tarvik::cli {
namespace {

TEST(period_seconds, reads_the_periods_of_since) {
  struct period_case {
    const char *text;
    double seconds;  // 0: refused
  };
  const period_case cases[] = {
      {"30m", 1800},  {"24h", 86400}, {"7d", 604800}, {"2w", 1209600}, {"90s", 90},
      {"1.5h", 5400}, {"7", 0},       {"7 d", 0},     {"7days", 0},    {"0h", 0},
      {"-1d", 0},     {"d", 0},       {"", 0},        {"1e9w", 0},     {"nanh", 0},
  };
  for (const period_case &c : cases) {
    std::optional<double> seconds = period_seconds(c.text);
    if (c.seconds == 0) {
      EXPECT_FALSE(seconds) << c.text;
    } else {
      ASSERT_TRUE(seconds) << c.text;
      EXPECT_DOUBLE_EQ(*seconds, c.seconds) << c.text;
    }
  }
}

// The summary and the loaded latency compute percentiles in separate functions, and the same
// samples must not give two different answers. The lists include a single value, unsorted values,
// ties and both odd and even counts. For 2 and 1, both must put the 10th percentile at 1.1 and the
// 90th at 1.9.
TEST(percentiles_of, agrees_with_the_percentile_of_the_loaded_latency) {
  const std::vector<std::vector<double>> cases = {
      {5.0}, {2.0, 1.0}, {9, 1, 8, 2, 7, 3, 6, 4, 5}, {10, 10, 10, 40}, {0.5, 100, 3.25, 7}};
  for (const std::vector<double> &values : cases) {
    std::optional<figure_percentiles> p = percentiles_of(values);
    ASSERT_TRUE(p);
    EXPECT_DOUBLE_EQ(p->median, *percentile(values, 50));
    EXPECT_DOUBLE_EQ(p->p10, *percentile(values, 10));
    EXPECT_DOUBLE_EQ(p->p90, *percentile(values, 90));
    EXPECT_EQ(p->samples, values.size());
    EXPECT_DOUBLE_EQ(*median_of(values), p->median);
  }
  EXPECT_FALSE(percentiles_of({}));
  EXPECT_FALSE(median_of({}));
}

std::vector<run_figures> rows_every(std::size_t count, double spacing) {
  std::vector<run_figures> rows(count);
  for (std::size_t i = 0; i < count; ++i)
    rows[i].unix_time = 1.8e9 + spacing * static_cast<double>(i);
  return rows;
}

TEST(grouping_for, groups_a_long_history_by_hour_day_or_week) {
  struct grouping_case {
    std::size_t runs;
    double spacing;
    time_grouping expected;
  };
  const grouping_case cases[] = {
      {1, 0, time_grouping::each_run},  {300, 86400, time_grouping::each_run},
      {301, 60, time_grouping::hour},   {10000, 140, time_grouping::hour},
      {10000, 150, time_grouping::day}, {1000, 86400, time_grouping::week},
  };
  for (const grouping_case &c : cases) {
    EXPECT_EQ(grouping_for(rows_every(c.runs, c.spacing)), c.expected)
        << c.runs << " runs " << c.spacing << " s apart";
  }
}

// Only the quote, the backslash and the line break are escaped; the brackets and colons of an IPv6
// server pass through as they are.
TEST(prometheus_label_value, escapes_what_the_text_format_escapes) {
  EXPECT_EQ(prometheus_label_value("speed.example.net:9000"), "speed.example.net:9000");
  EXPECT_EQ(prometheus_label_value("[2001:db8::5]:9000"), "[2001:db8::5]:9000");
  EXPECT_EQ(prometheus_label_value("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
}

TEST(render_prometheus_textfile, gives_samples_for_measured_figures_only) {
  history_row row;
  row.server = "host\"x:9000";
  row.status = "error";
  row.unix_time = 1800000000.5;
  // The row holds milliseconds, but the metrics are in seconds, so 25 becomes 0.025 and 80 becomes
  // 0.08.
  row[history_figure::ping_ms] = 25.0;
  row[history_figure::download_loaded_ms] = 80.0;
  std::string text = render_prometheus_textfile(row);
  EXPECT_NE(text.find("tarvik_ping_seconds{server=\"host\\\"x:9000\"} 0.025\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("tarvik_loaded_latency_seconds{server=\"host\\\"x:9000\",direction="
                      "\"download\"} 0.08\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("tarvik_run_success{server=\"host\\\"x:9000\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find("tarvik_run_timestamp_seconds{server=\"host\\\"x:9000\"} 1800000000.5\n"),
            std::string::npos);
  // The search includes the opening brace because the metric's name is still present in its TYPE
  // line. A figure that was not measured keeps that header but gets no sample, not a zero.
  EXPECT_EQ(text.find("tarvik_download_bytes_per_second{"), std::string::npos);
  EXPECT_EQ(text.find("direction=\"upload\""), std::string::npos);
  EXPECT_NE(text.find("# TYPE tarvik_download_bytes_per_second gauge\n"), std::string::npos);
}

TEST(run_error_kind, is_the_kind_of_the_json_record) {
  // One run is changed step by step: a run without an error has no kind, being cancelled or
  // incomplete has a kind of its own, and a failed run takes its kind from the fault, which is
  // "other" until one is set.
  run_result run;
  EXPECT_FALSE(run_error_kind(run));
  run.status = run_status::cancelled;
  EXPECT_EQ(run_error_kind(run), "cancelled");
  run.status = run_status::incomplete;
  EXPECT_EQ(run_error_kind(run), "cut_short");
  run.status = run_status::failed;
  EXPECT_EQ(run_error_kind(run), "other");
  run.fault = error_kind::refused;
  EXPECT_EQ(run_error_kind(run), "refused");
}

class history_file : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name it chose over the X characters, so this must be a writable array and
    // not a pointer to a literal. Each test gets a folder of its own.
    char pattern[] = "/tmp/tarvik-history-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string folder_;
};

TEST_F(history_file, gives_back_the_rows_it_was_given_with_values_kept_apart_from_the_sql) {
  // None of these folders exist yet; opening the store for appending has to create them all.
  std::string path = folder_ + "/made/on/first/use/history.db";
  history_store store = history_store::open_for_append(path);
  session_info info;
  // If this text were pasted into a statement, its quote would end the string and the rest would
  // run as SQL. It must come back unchanged as the host below.
  info.host = "x'); DROP TABLE runs; --";
  info.port = 9000;
  info.tests = {test_kind::ping};
  run_result run;
  run.index = 1;
  run.status = run_status::failed;
  run.error = "Connection refused";
  run.cause = "nothing listens on port 9000";
  run.failed_test = test_kind::ping;
  run.fault = error_kind::refused;
  run.started = run.finished = std::chrono::system_clock::now();
  history_row row = run_row(info, run);
  EXPECT_EQ(store.append(row), 1);
  // The second row is made older than the first, so that the order by time and the order of
  // insertion differ and the checks below can tell them apart.
  row.time = "2020-01-01T00:00:00.000Z";
  EXPECT_EQ(store.append(row), 2);
  // The folders made on the way are open to their owner alone. The mask leaves out special bits,
  // such as set-group-ID, that the parent folder may pass on.
  EXPECT_EQ(std::filesystem::status(folder_ + "/made").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  std::optional<history_store> reader = history_store::open_for_reading(path);
  ASSERT_TRUE(reader);
  std::vector<history_row> rows = reader->select({});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].time, "2020-01-01T00:00:00.000Z");  // oldest first
  // Only the text of the time was changed before the second append, so this number shows that the
  // seconds follow from that text.
  EXPECT_DOUBLE_EQ(rows[0].unix_time, 1577836800.0);
  EXPECT_EQ(rows[1].host, info.host);
  EXPECT_EQ(rows[1].status, "error");
  EXPECT_EQ(rows[1].cause, run.cause);
  EXPECT_EQ(rows[1].failed_test, "ping");
  EXPECT_EQ(rows[1].error_kind, "refused");
  EXPECT_FALSE(rows[1][history_figure::ping_ms]);
  history_filter newest;
  newest.limit = 1;
  // The limit keeps the newest run by time, which is the row with id 1, not the one added last.
  EXPECT_EQ(reader->select(newest).at(0).id, 1);
  history_filter by_server;
  by_server.server = info.host + ":9000";
  EXPECT_EQ(reader->select(by_server).size(), 2u);
  // The filter compares the whole server text with its port, so the first letter of the host alone
  // finds nothing.
  by_server.server = "x";
  EXPECT_EQ(reader->select(by_server).size(), 0u);
}

}  // namespace
}  // namespace tarvik::cli
