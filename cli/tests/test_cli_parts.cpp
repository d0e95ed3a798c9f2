// The parts of the command that need no server: argument and target parsing, the
// statistics, the text helpers, the throughput series and the JSON of a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "chart/svg_axes.h"
#include "chart/svg_canvas.h"
#include "command_line/options.h"
#include "figures/loaded_latency.h"
#include "figures/stats.h"
#include "figures/stream_check.h"
#include "figures/throughput_series.h"
#include "network/failure_diagnosis.h"
#include "network/latency_probe.h"
#include "network/resolve.h"
#include "record/target.h"
#include "record/text_format.h"
#include "report/chart/svg_plot.h"
#include "report/live_line.h"
#include "report/run_json.h"

namespace tarvik::cli {
namespace {

// The port of a refused row is never compared, so it simply stands at 0.
struct target_case {
  const char *text;
  const char *host;  // nullptr: the text is refused
  int port;
};

// A single colon splits off a port, but a bare IPv6 address, whose text has more than one, is
// taken whole with the default port; brackets are the way to give it a port. A port is plain
// digits from 1 to 65535, so a sign, a trailing letter or an empty port refuses the text, and
// brackets must close and hold an address, not a name.
TEST(parse_target, accepts_and_refuses) {
  const target_case cases[] = {
      {"example.net", "example.net", DEFAULT_PORT},
      {"example.net:9100", "example.net", 9100},
      {"10.0.0.2:1", "10.0.0.2", 1},
      {"10.0.0.2:65535", "10.0.0.2", 65535},
      {"[::1]:9001", "::1", 9001},
      {"[2001:db8::5]", "2001:db8::5", DEFAULT_PORT},
      {"::1", "::1", DEFAULT_PORT},
      {"fe80::1%eth0", "fe80::1%eth0", DEFAULT_PORT},
      {"[fe80::1%eth0]:9000", "fe80::1%eth0", 9000},
      {"", nullptr, 0},
      {":9000", nullptr, 0},
      {"host:", nullptr, 0},
      {"host:0", nullptr, 0},
      {"host:65536", nullptr, 0},
      {"host:123456", nullptr, 0},
      {"host:+80", nullptr, 0},
      {"host:80x", nullptr, 0},
      {"[::1", nullptr, 0},
      {"[::1]9000", nullptr, 0},
      {"[::1]:", nullptr, 0},
      {"[]:9000", nullptr, 0},
      {"[host]:9000", nullptr, 0},
      {"bad host", nullptr, 0},
      {"host\n", nullptr, 0},
  };
  for (const target_case &c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    std::optional<target> parsed = parse_target(c.text, &error);
    if (c.host == nullptr) {
      // A refusal has two halves: no target comes back, and the error text is filled in so that
      // the user can be told why.
      EXPECT_FALSE(parsed);
      EXPECT_FALSE(error.empty());
    } else {
      // This has to be an ASSERT, since the next two lines dereference the optional. The parser's
      // own message is printed if a good text was refused.
      ASSERT_TRUE(parsed) << error;
      EXPECT_EQ(parsed->host, c.host);
      EXPECT_EQ(parsed->port, c.port);
    }
  }
  // The host may have up to 253 characters. Both calls pass no place for the error, so the parser
  // has to cope with a null pointer when it refuses as well as when it accepts.
  EXPECT_FALSE(parse_target(std::string(254, 'a'), nullptr));
  EXPECT_TRUE(parse_target(std::string(253, 'a'), nullptr));
}

std::optional<int> parse(std::vector<const char *> args, settings *options) {
  args.insert(args.begin(), "tarvik");
  return parse_options(static_cast<int>(args.size()), args.data(), options);
}

TEST(parse_options, durations_with_units) {
  const std::pair<const char *, int> cases[] = {{"300ms", 300},    {"2", 2000}, {"1.5s", 1500},
                                                {"0.5min", 30000}, {"1ms", 1},  {"55s", 55000}};
  for (const auto &[text, ms] : cases) {
    SCOPED_TRACE(text);
    settings options;
    EXPECT_EQ(parse({"--local", "--duration", text}, &options), std::nullopt);
    EXPECT_EQ(options.duration_ms, ms);
  }
}

TEST(parse_options, defaults_and_choices) {
  settings options;
  ASSERT_EQ(parse({"example.net:9100"}, &options), std::nullopt);
  EXPECT_EQ(options.server.host, "example.net");
  EXPECT_EQ(options.server.port, 9100);
  EXPECT_EQ(options.duration_ms, 10000);
  EXPECT_EQ(options.ping_count, 10);
  EXPECT_EQ(options.repeat, 1);
  EXPECT_EQ(options.format, output_format::human);
  EXPECT_EQ(options.tests,
            (std::vector<test_kind>{test_kind::ping, test_kind::download, test_kind::upload}));

  settings chosen;
  ASSERT_EQ(parse({"--local", "-t", "upload,ping,upload", "-f", "jsonl", "-n", "4", "-c", "7", "-q",
                   "--plot", "out.svg"},
                  &chosen),
            std::nullopt);
  EXPECT_TRUE(chosen.local);
  EXPECT_EQ(chosen.tests, (std::vector<test_kind>{test_kind::ping, test_kind::upload}));
  EXPECT_EQ(chosen.format, output_format::jsonl);
  EXPECT_EQ(chosen.repeat, 4);
  EXPECT_EQ(chosen.ping_count, 7);
  EXPECT_TRUE(chosen.quiet);
  EXPECT_EQ(chosen.plot_path, "out.svg");
}

TEST(parse_options, usage_errors_end_with_status_2) {
  const std::vector<std::vector<const char *>> cases = {
      {},
      {"--local", "host"},
      {"host:99999"},
      {"--local", "--duration", "0ms"},
      {"--local", "--duration", "56s"},
      {"--local", "--duration", "1min"},
      {"--local", "--duration", "3parsecs"},
      {"--local", "--count", "0"},
      {"--local", "--repeat", "101"},
      {"--local", "--tests", "latency"},
      {"--local", "--format", "yaml"},
      {"-4", "-6", "host"},
      {"host", "--plot", "chart.png"},
      {"host", "--tests", "ping", "--plot", "chart.svg"},
      {"host", "--unit", "bytes"},
  };
  for (const auto &args : cases) {
    settings options;
    EXPECT_EQ(parse(args, &options), exit_code(exit_status::usage)) << testing::PrintToString(args);
  }
  settings options;
  EXPECT_EQ(parse({"--help"}, &options), exit_code(exit_status::ok));
}

// The samples come unsorted, and the median depends on their order by size. With an even count it
// is the mean of the two middle ones: 1, 2, 4, 10 gives (2 + 4) / 2 = 3. No samples give no spread
// rather than zeros.
TEST(spread_of, median_min_max) {
  EXPECT_FALSE(spread_of({}));
  std::optional<spread> odd = spread_of({3.0, 1.0, 2.0});
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->median, 2.0);
  EXPECT_EQ(odd->min, 1.0);
  EXPECT_EQ(odd->max, 3.0);
  EXPECT_EQ(odd->samples, 3);
  std::optional<spread> even = spread_of({4.0, 1.0, 10.0, 2.0});
  ASSERT_TRUE(even);
  EXPECT_EQ(even->median, 3.0);
}

TEST(text_format, fields_and_numbers) {
  EXPECT_EQ(csv_field("plain"), "plain");
  // A field is put in quotes only when it holds a character that would break the CSV row, and a
  // quote inside it is doubled.
  EXPECT_EQ(csv_field("a,b"), "\"a,b\"");
  EXPECT_EQ(csv_field("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(xml_escape("<a & 'b'>"), "&lt;a &amp; &apos;b&apos;&gt;");
  EXPECT_EQ(shortest_number(0.25), "0.25");
  EXPECT_EQ(shortest_number(940.0), "940");
  // The number of decimals falls as the value grows: three for 0.0844, two for 12.345 and one for
  // 9412.56.
  EXPECT_EQ(readable_number(0.0844), "0.084");
  EXPECT_EQ(readable_number(12.345), "12.35");  // 12.345 is a little above in binary
  EXPECT_EQ(readable_number(9412.56), "9412.6");
  // 1250 ms after the epoch is one second and 250 ms. The milliseconds are always written with
  // three digits here, and the time is in UTC, as the Z says.
  EXPECT_EQ(iso_time(std::chrono::system_clock::time_point(std::chrono::milliseconds(1250))),
            "1970-01-01T00:00:01.250Z");
}

// Marks the test as run and passed, which the code under test needs before it uses the reports.
// The figure and the elapsed time keep their defaults, so a test that needs them sets them
// afterwards.
test_outcome outcome_with(std::vector<tick> ticks) {
  test_outcome outcome;
  outcome.ran = outcome.ok = true;
  outcome.ticks = std::move(ticks);
  return outcome;
}

// The reports of a test that connected in 5 ms and then moved 800 Mbit/s, arriving at
// the times given: slot k is normally reported (k + 1) x 100 ms after the start.
std::vector<tick> steady_reports(const std::vector<double> &arrivals_ms, double duration_s) {
  std::vector<tick> ticks;
  for (std::size_t slot = 0; slot < arrivals_ms.size(); ++slot) {
    bool last = slot + 1 == arrivals_ms.size();
    double slot_s = last ? duration_s : 0.1 * static_cast<double>(slot);
    // The megabits moved so far: the 5 ms of connecting are taken off the arrival time, and the
    // count stops growing once the duration is over.
    double moved_mbit = 800.0 * std::min(arrivals_ms[slot] - 5.0, duration_s * 1000.0) / 1000.0;
    int percent = last ? 100 : static_cast<int>(slot_s / duration_s * 100.0);
    // A report carries the average since the start, not the current speed. Slot 1 arriving at 205
    // ms has moved 800 x 0.2 = 160 Mbit, and over its slot time of 0.1 s that reads 1600 Mbit/s.
    // The plot must turn this back into an amount to find 800. Slot 0 has a slot time of zero, so
    // it reports 0 instead of dividing.
    ticks.push_back({arrivals_ms[slot], percent, slot == 0 ? 0.0 : moved_mbit / slot_s});
  }
  return ticks;
}

TEST(throughput_points, steady_stream_is_flat) {
  std::vector<tick> ticks = steady_reports({105, 205, 305, 405, 505, 606}, 0.5);
  ticks.push_back({607, 100, 790.0, true});  // the test's closing report, left out
  std::vector<plot_point> points = throughput_points(outcome_with(ticks), 0.5);
  // The six periodic reports give five points, because the first one only fixes where time starts:
  // it counts as 100 ms after the beginning of the transfer.
  ASSERT_EQ(points.size(), 5u);
  for (std::size_t i = 0; i < points.size(); ++i) {
    // The last report arrives at 606 ms, 601 ms after the connection, while 0.6 s is expected; the
    // tolerance is just wide enough for that 1 ms.
    EXPECT_NEAR(points[i].seconds, 0.1 * static_cast<double>(i + 2), 0.0011);
    // The last interval runs past the end of the transfer, when nothing moves.
    EXPECT_NEAR(points[i].mbps, i + 1 < points.size() ? 800.0 : 0.0, 1e-6);
  }
}

TEST(throughput_points, late_reports_are_merged) {
  // Slots 3 and 4 are both reported at 505 ms, when the thread woke up late.
  std::vector<plot_point> points = throughput_points(
      outcome_with(steady_reports({105, 205, 305, 505, 505, 605, 705}, 1.0)), 1.0);
  // Two reports with the same arrival time would make an interval of no length and a division by
  // zero, so they become one point. From 0.3 s to 0.5 s the amount goes from 240 to 400 Mbit, and
  // 160 Mbit in 0.2 s is again 800 Mbit/s.
  ASSERT_EQ(points.size(), 5u);
  const double seconds[] = {0.2, 0.3, 0.5, 0.6, 0.7};
  for (std::size_t i = 0; i < points.size(); ++i) {
    EXPECT_NEAR(points[i].seconds, seconds[i], 1e-9);
    EXPECT_NEAR(points[i].mbps, 800.0, 1e-6);
  }
}

TEST(throughput_points, ramp_and_stall) {
  // 10 Mbit moved by 0.2 s, 30 by 0.3 s, still 30 by 0.4 s: 50, 200, then 0 Mbit/s.
  std::vector<tick> ticks = {{100, 0, 0.0}, {200, 10, 100.0}, {300, 20, 150.0}, {400, 30, 100.0}};
  // The amounts come from the rate times the share of the 1 s duration: 100 x 0.1 = 10 Mbit, 150 x
  // 0.2 = 30 and 100 x 0.3 = 30. The first point spans the whole 0.2 s from the start, hence 50
  // and not 100.
  std::vector<plot_point> points = throughput_points(outcome_with(ticks), 1.0);
  ASSERT_EQ(points.size(), 3u);
  EXPECT_NEAR(points[0].mbps, 50.0, 1e-6);
  EXPECT_NEAR(points[1].mbps, 200.0, 1e-6);
  EXPECT_NEAR(points[2].mbps, 0.0, 1e-6);
}

// The periodic reports of a 1 s stream that moved `mbps` until `stop_ms` and nothing
// after, as the library's progress thread makes them every 100 ms: the rate over the
// time up to each slot.
test_outcome stream_until(double mbps, double stop_ms, double elapsed_ms) {
  test_outcome outcome;
  outcome.ran = outcome.ok = true;
  outcome.elapsed_ms = elapsed_ms;
  double stopped_at = std::min(stop_ms, elapsed_ms);
  // A slot at or after the end makes no report: a stream of 1004 ms has ten of them, one of 401 ms
  // has four and one of 3 ms has none.
  for (int slot = 1; slot * 100 < elapsed_ms; ++slot) {
    double t = slot * 100.0;
    double moved = mbps * std::min(t, stopped_at);
    // Each report arrives 2 ms after its slot, as from a thread that wakes a little late. The
    // percent is right only for a test of 1000 ms, so the reviews of these streams must ask for
    // that duration.
    outcome.ticks.push_back({t + 2.0, slot * 10, moved / t, false});
  }
  // The figure is spread over at least the requested second, even when the stream ended early: 900
  // Mbit/s until 400 ms, closed at 401 ms, gives 900 x 400 / 1000 = 360.
  outcome.value = mbps * stopped_at / std::max(elapsed_ms, 1000.0);
  return outcome;
}

// A stream of duration_ms from the bytes acknowledged by each 100 ms slot.
test_outcome stream_of(const std::vector<double> &bytes_by_slot, int duration_ms) {
  test_outcome outcome;
  outcome.ran = outcome.ok = true;
  outcome.elapsed_ms = duration_ms + 4.0;
  for (std::size_t i = 0; i < bytes_by_slot.size(); ++i) {
    double t = static_cast<double>(i + 1) * 100.0;
    // The bytes are totals since the start, so the rate is an average as in the real reports:
    // 412500 bytes by the first slot are 3.3 Mbit in 0.1 s, or 33 Mbit/s.
    double mbps = bytes_by_slot[i] * 8.0 / 1e6 / (t / 1000.0);
    outcome.ticks.push_back({t + 2.0, static_cast<int>(t * 100 / duration_ms), mbps, false});
  }
  // The last slot holds the total of the whole stream, so the list must not be empty.
  outcome.value = bytes_by_slot.back() * 8.0 / 1e6 / (duration_ms / 1000.0);
  return outcome;
}

// Bytes by slot: `burst` taken at once by the buffers on the way, then `rate` bytes a
// second from `from_ms` on.
std::vector<double> slow_line(double burst, double rate, double from_ms, int duration_ms) {
  std::vector<double> bytes;
  for (int t = 100; t <= duration_ms; t += 100) {
    // The burst arrives in full in the first slot at or after from_ms, and the steady rate is
    // added from there. The result is a running total, which is what stream_of expects.
    bytes.push_back(t < from_ms ? 0.0 : burst + rate * (t - from_ms) / 1000.0);
  }
  return bytes;
}

TEST(review_stream, a_slow_honest_line_is_no_stall) {
  struct slow_case {
    const char *name;
    std::vector<double> bytes;
    int duration_ms;
    stream_verdict verdict;
  };
  slow_case cases[] = {
      // 1 Mbit/s behind a server whose kernel took 400 kB at once.
      {"1 Mbit/s after a big buffer", slow_line(400e3, 125e3, 0.0, 1000), 1000,
       stream_verdict::full},
      // 64 kbit/s after a 100 ms buffer.
      {"64 kbit/s", slow_line(800.0, 8e3, 0.0, 10000), 10000, stream_verdict::full},
      // A 600 ms round trip: nothing acknowledged for most of the first second.
      {"satellite slow start", slow_line(15e3, 125e3, 900.0, 2000), 2000, stream_verdict::full},
      // A peer that reads nothing: a receive buffer at once, then a trickle, as the
      // kernel on loopback acknowledges it.
      {"peer that takes nothing", slow_line(110e3, 3e3, 0.0, 2000), 2000, stream_verdict::stalled},
      {"peer that takes nothing, 15 kB/s trickle", slow_line(110e3, 15e3, 0.0, 2000), 2000,
       stream_verdict::stalled},
  };
  for (const slow_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(review_stream(stream_of(c.bytes, c.duration_ms), c.duration_ms).verdict, c.verdict);
  }
}

// The periodic reports (command's clock, percent, Mbit/s so far) of a 10 s download
// over 24 kbit/s with an 80 ms round trip behind a router queue of 5 s, as recorded:
// the first window overflowed the queue, the sender backed off, and the count stood
// still from about 4.8 s until the hole was filled at about 10 s. The library's
// figure was 0.013898 Mbit/s.
constexpr double DEEP_QUEUE_REPORTS[][3] = {
    {183, 0, 0.000000},   {285, 1, 0.113731},   {386, 2, 0.075833},   {488, 3, 0.056869},
    {590, 4, 0.045498},   {692, 5, 0.056876},   {794, 6, 0.048747},   {896, 6, 0.042655},
    {997, 8, 0.037917},   {1099, 9, 0.034121},  {1201, 10, 0.041360}, {1303, 11, 0.037916},
    {1405, 12, 0.034999}, {1507, 13, 0.032500}, {1608, 13, 0.030333}, {1710, 15, 0.035548},
    {1812, 16, 0.033458}, {1914, 17, 0.031597}, {2016, 18, 0.029935}, {2117, 19, 0.028439},
    {2219, 20, 0.032501}, {2321, 21, 0.031024}, {2423, 22, 0.029675}, {2525, 23, 0.028437},
    {2627, 24, 0.027299}, {2729, 25, 0.030621}, {2831, 26, 0.029487}, {2933, 27, 0.028435},
    {3034, 27, 0.027454}, {3136, 28, 0.026540}, {3238, 30, 0.029353}, {3340, 31, 0.028436},
    {3442, 32, 0.027575}, {3544, 32, 0.026762}, {3645, 34, 0.025999}, {3747, 35, 0.028437},
    {3849, 36, 0.027668}, {3951, 37, 0.026940}, {4052, 38, 0.026250}, {4154, 39, 0.025593},
    {4256, 40, 0.027743}, {4358, 41, 0.027082}, {4460, 42, 0.026452}, {4562, 43, 0.025850},
    {4664, 44, 0.025274}, {4766, 45, 0.027197}, {4868, 46, 0.026619}, {4970, 47, 0.026064},
    {5072, 48, 0.025532}, {5173, 49, 0.025021}, {5275, 50, 0.024530}, {5377, 51, 0.024059},
    {5479, 52, 0.023605}, {5581, 53, 0.023168}, {5581, 54, 0.023168}, {5683, 55, 0.022747},
    {5785, 55, 0.022340}, {5886, 57, 0.021948}, {5988, 57, 0.021570}, {6090, 59, 0.021204},
    {6192, 60, 0.020851}, {6294, 61, 0.020508}, {6396, 62, 0.020177}, {6498, 63, 0.019857},
    {6600, 64, 0.019547}, {6702, 65, 0.019245}, {6804, 65, 0.018953}, {6906, 67, 0.018671},
    {7007, 68, 0.018396}, {7109, 69, 0.018130}, {7211, 70, 0.017871}, {7313, 71, 0.017619},
    {7415, 72, 0.017374}, {7517, 73, 0.017136}, {7619, 74, 0.016905}, {7720, 75, 0.016679},
    {7822, 76, 0.016460}, {7924, 77, 0.016246}, {8026, 78, 0.016038}, {8128, 79, 0.015835},
    {8230, 80, 0.015637}, {8332, 81, 0.015444}, {8435, 82, 0.015252}, {8537, 83, 0.015068},
    {8639, 84, 0.014889}, {8741, 85, 0.014714}, {8843, 86, 0.014543}, {8945, 86, 0.014375},
    {9047, 88, 0.014212}, {9149, 89, 0.014052}, {9251, 90, 0.013896}, {9353, 90, 0.013743},
    {9455, 92, 0.013594}, {9556, 93, 0.013448}, {9659, 94, 0.013304}, {9760, 95, 0.013164},
    {9862, 96, 0.013027}, {9964, 97, 0.012892}, {10066, 98, 0.013921}};

test_outcome deep_queue_download(bool cut_at_stop) {
  constexpr int duration_ms = 10000;
  constexpr double stop_percent = 45;  // the last report that moved before the quiet span
  test_outcome outcome;
  outcome.ran = outcome.ok = true;
  outcome.elapsed_ms = 10087.0;
  outcome.value = 0.013898;
  double level_mbit = 0.0;
  for (const auto &r : DEEP_QUEUE_REPORTS) {
    int percent = static_cast<int>(r[1]);
    double mbps = r[2];
    if (percent == stop_percent) level_mbit = mbps * percent / 100.0 * duration_ms / 1000.0;
    // A cut path: no byte after the stop, so the rate so far only falls.
    if (cut_at_stop && percent > stop_percent)
      mbps = level_mbit / (percent / 100.0 * duration_ms / 1000.0);
    outcome.ticks.push_back({r[0], percent, mbps, false});
  }
  if (cut_at_stop) outcome.value = level_mbit / (duration_ms / 1000.0);
  outcome.ticks.push_back({outcome.elapsed_ms, 100, outcome.value, true});
  return outcome;
}

// A 10 s stream at 3.4 kB/s until 4.5 s, still until 9 s, then `rise` bytes more.
test_outcome still_then_rise(double rise) {
  std::vector<double> bytes = slow_line(0.0, 3400.0, 0.0, 4500);
  bytes.resize(90, bytes.back());
  bytes.resize(100, bytes.back() + rise);
  return stream_of(bytes, 10000);
}

TEST(review_stream, a_deep_queue_that_moves_again_is_told_from_a_cut) {
  struct resume_case {
    const char *name;
    test_outcome outcome;
    int duration_ms;
    bool resumed;
    double quiet_ms;  // checked when resumed
  };
  resume_case cases[] = {
      {"24 kbit/s, 5 s queue, recorded", deep_queue_download(false), 10000, true, 5300.0},
      {"the same line cut where it stopped", deep_queue_download(true), 10000, false, 0.0},
      {"one segment after the quiet span", still_then_rise(1448.0), 10000, true, 4500.0},
      // Less than a segment later: within what the reports' rounding moves a count.
      {"a few bytes after the quiet span", still_then_rise(500.0), 10000, false, 0.0},
      // A peer that reads nothing took a buffer at once: no slow line's pace, even
      // though its kernel's trickle raises the count.
      {"peer that takes nothing, 15 kB/s trickle",
       stream_of(slow_line(110e3, 15e3, 0.0, 2000), 2000), 2000, false, 0.0},
  };
  for (const resume_case &c : cases) {
    SCOPED_TRACE(c.name);
    stream_review review = review_stream(c.outcome, c.duration_ms);
    EXPECT_EQ(review.verdict, stream_verdict::stalled);
    EXPECT_EQ(review.resumed, c.resumed);
    if (c.resumed) {
      EXPECT_NEAR(review.quiet_ms, c.quiet_ms, 400.0);
      EXPECT_LT(review.ran_ms + review.quiet_ms, c.duration_ms + 1.0);
    }
  }
}

TEST(review_stream, tells_full_stalled_nothing_and_cut_short_apart) {
  struct review_case {
    const char *name;
    test_outcome outcome;
    stream_verdict verdict;
    double ran_ms;  // checked for the verdicts other than full and nothing
  };
  // A stop at 450 ms is dated 400 ms, because the time can only come from reports 100 ms apart.
  // The stop at 700 ms leaves 200 ms of data in the second half against 500 ms in the first, which
  // is 40 percent. A stream that closes at once is early too, but having moved nothing takes
  // precedence over being cut short.
  review_case cases[] = {
      {"full", stream_until(900.0, 1e9, 1004.0), stream_verdict::full, 0.0},
      {"slow but moving", stream_until(0.5, 1e9, 1004.0), stream_verdict::full, 0.0},
      {"stopped after 200 ms", stream_until(900.0, 200.0, 1004.0), stream_verdict::stalled, 200.0},
      {"stopped after 450 ms", stream_until(900.0, 450.0, 1004.0), stream_verdict::stalled, 400.0},
      // A second half with more than a quarter of the first half's bytes is no stall.
      {"stopped after 700 ms", stream_until(900.0, 700.0, 1004.0), stream_verdict::full, 0.0},
      {"nothing", stream_until(0.0, 1e9, 1004.0), stream_verdict::nothing, 0.0},
      {"closed after 400 ms", stream_until(900.0, 400.0, 401.0), stream_verdict::cut_short, 401.0},
      {"closed at once, nothing", stream_until(0.0, 0.0, 3.0), stream_verdict::nothing, 0.0},
  };
  for (const review_case &c : cases) {
    SCOPED_TRACE(c.name);
    stream_review review = review_stream(c.outcome, 1000);
    EXPECT_EQ(review.verdict, c.verdict);
    if (c.verdict == stream_verdict::stalled || c.verdict == stream_verdict::cut_short) {
      EXPECT_NEAR(review.ran_ms, c.ran_ms, 1.0);
    }
  }
  // A test too short for a report in its first half is judged by its figure alone.
  test_outcome short_test = stream_until(900.0, 1e9, 52.0);
  short_test.ticks.clear();
  // stream_until divides by at least 1000 ms, which would give 900 x 52 / 1000 = 46.8 for this 50
  // ms test, so the figure is set by hand.
  short_test.value = 900.0;
  EXPECT_EQ(review_stream(short_test, 50).verdict, stream_verdict::full);
}

// Whole sentences are compared, so a change of wording in the command has to be made here as well.
TEST(connect_error_text, says_the_reason_in_words) {
  EXPECT_EQ(connect_error_text(ECONNREFUSED),
            "the connection was refused: nothing listens on that port");
  EXPECT_EQ(connect_error_text(ENETUNREACH),
            "the network is unreachable: no route from this machine");
  EXPECT_EQ(connect_error_text(EHOSTUNREACH), "the host is unreachable");
  EXPECT_EQ(connect_error_text(ETIMEDOUT), "the connection attempt timed out");
}

// The automatic unit turns to kbit/s below 1 Mbit/s and to Gbit/s for large values, but zero stays
// in Mbit/s. A unit that was asked for is kept whatever the size, so 1234.5 does not become
// Gbit/s.
TEST(throughput_text, scales_its_unit) {
  EXPECT_EQ(throughput_text(0.25, throughput_unit::automatic), "250.0 kbit/s");
  EXPECT_EQ(throughput_text(94.8, throughput_unit::automatic), "94.80 Mbit/s");
  EXPECT_EQ(throughput_text(1234.5, throughput_unit::automatic), "1.23 Gbit/s");
  EXPECT_EQ(throughput_text(0.0, throughput_unit::automatic), "0.000 Mbit/s");
  EXPECT_EQ(throughput_text(1234.5, throughput_unit::mbit), "1234.5 Mbit/s");
  EXPECT_EQ(throughput_text(2.0, throughput_unit::kbit), "2000.0 kbit/s");
}

session_info local_session() {
  session_info info;
  info.host = "127.0.0.1";
  info.port = 9000;
  info.tests = {test_kind::ping, test_kind::download, test_kind::upload};
  info.ping_count = 3;
  info.duration_ms = 500;
  return info;
}

TEST(run_object, failed_tests_are_null_even_when_the_snapshot_has_values) {
  run_result run;
  run.index = 1;
  // The snapshot still holds an earlier run's download and upload.
  run.snapshot =
      R"({"server":"127.0.0.1:9000","ping_ms":0.5,"jitter_ms":0.1,"download_mbps":900.0,)"
      R"("upload_mbps":800.0,"duration_ms":500,"phase":"download"})";
  run.of(test_kind::ping) = outcome_with({{1, 100, 0.0}});
  run.of(test_kind::ping).value = 0.5;
  run.of(test_kind::ping).jitter_ms = 0.1;
  // The download ran but is not marked ok, and the upload never ran. Both must come out as null,
  // although the snapshot has a number for each.
  run.of(test_kind::download).ran = true;
  run.status = run_status::failed;
  run.error = "Recv failed";
  run.fault = error_kind::reset;
  run.failed_test = test_kind::download;

  json_document doc = new_json_document();
  std::string text =
      write_json(doc.get(), run_object(doc.get(), local_session(), run, true), false);
  // Searching backwards from position 0 can match only at the very start, so this checks the
  // beginning of the text and with it the order of the keys. The phase becomes "error" even though
  // the snapshot still says "download".
  EXPECT_EQ(text.rfind(R"({"server":"127.0.0.1:9000","ping_ms":0.5,"jitter_ms":0.1,)"
                       R"("download_mbps":null,"upload_mbps":null,"duration_ms":500,)"
                       R"("phase":"error","status":"error","error":"Recv failed",)"
                       R"("error_kind":"reset","failed_test":"download","run":1,)",
                       0),
            0u)
      << text;
  // A test that ran without a report has an empty list, while one that never ran, here the upload,
  // has no entry at all.
  EXPECT_NE(text.find(R"("series":{"ping":[{"elapsed_ms":1.0,"percent":100}],"download":[]})"),
            std::string::npos)
      << text;
}

// With no snapshot to read, the server and the duration have to come from the session. A cancelled
// run keeps its own status but shares the phase "error" with failed ones.
TEST(run_object, empty_snapshot_still_names_the_server) {
  run_result run;
  run.index = 1;
  run.status = run_status::cancelled;
  run.error = "Cancelled by user";
  json_document doc = new_json_document();
  std::string text =
      write_json(doc.get(), run_object(doc.get(), local_session(), run, false), false);
  EXPECT_EQ(text.rfind(R"({"server":"127.0.0.1:9000","ping_ms":null,"jitter_ms":null,)"
                       R"("download_mbps":null,"upload_mbps":null,"duration_ms":500,)"
                       R"("phase":"error","status":"cancelled",)",
                       0),
            0u)
      << text;
}

TEST(svg_plot, both_series_and_the_legend) {
  run_result run;
  run.index = 1;
  run.of(test_kind::download) = outcome_with({{100, 0, 0.0}, {200, 20, 950.0}, {300, 40, 950.0}});
  run.of(test_kind::download).value = 950.0;
  run.of(test_kind::upload) = outcome_with({{100, 0, 0.0}, {200, 20, 12000.0}});
  run.of(test_kind::upload).value = 12000.0;
  std::string svg = render_svg_plot(local_session(), {run});
  EXPECT_NE(svg.find("data-test=\"download\""), std::string::npos);
  EXPECT_NE(svg.find("data-test=\"upload\""), std::string::npos);
  EXPECT_NE(svg.find("Throughput (Gbit/s)"), std::string::npos);  // 12000 Mbit/s needs Gbit/s
  // The legend reads in the unit of the axis.
  EXPECT_NE(svg.find("0.950 Gbit/s"), std::string::npos);
  EXPECT_NE(svg.find("12.00 Gbit/s"), std::string::npos);
  EXPECT_EQ(svg.find(" Mbit/s"), std::string::npos);
  EXPECT_NE(svg.find("Ping</text>"), std::string::npos);
  EXPECT_NE(svg.find("not measured"), std::string::npos);  // no ping in this run
}

TEST(svg_axes, ticks_reach_the_last_within_the_slack_and_stop_at_the_bound) {
  // The steps are added up: three steps of 0.1 land a little above 0.3.
  EXPECT_EQ(tick_values(0.0, 0.3, 0.1, 1e-9).size(), 4u);
  EXPECT_EQ(tick_values(0.0, 0.3, 0.1, 0.0).size(), 3u);
  EXPECT_TRUE(tick_values(5.0, 4.0, 1.0, 0.0).empty());
  // A step that does not move ends at the bound, not never.
  EXPECT_EQ(tick_values(0.0, 1.0, 0.0, 0.0).size(), static_cast<std::size_t>(MAX_TICKS));
}

TEST(loaded_latency, grades_by_the_increase_over_idle) {
  const std::pair<double, const char *> cases[] = {
      {-1.0, "A+"}, {0.0, "A+"},  {4.9, "A+"},  {5.0, "A"},   {29.9, "A"},
      {30.0, "B"},  {59.9, "B"},  {60.0, "C"},  {199.9, "C"}, {200.0, "D"},
      {399.9, "D"}, {400.0, "F"}, {5000.0, "F"}};
  for (const auto &[increase, grade] : cases) {
    EXPECT_STREQ(bufferbloat_grade(increase), grade) << increase;
  }
}

// The rank is the percentage of the way from the first sorted value to the last. For 50 percent of
// four values it is 0.5 x 3 = 1.5, halfway between 2 and 3, so 2.5. At 100 percent it is exactly
// the last value, and the code must not read beyond it to interpolate.
TEST(loaded_latency, percentiles_interpolate_between_ranks) {
  EXPECT_FALSE(percentile({}, 50.0));
  EXPECT_DOUBLE_EQ(*percentile({7.0}, 90.0), 7.0);
  EXPECT_DOUBLE_EQ(*percentile({4.0, 1.0, 3.0, 2.0}, 50.0), 2.5);
  EXPECT_DOUBLE_EQ(*percentile({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 90.0), 10.0);
  EXPECT_DOUBLE_EQ(*percentile({1.0, 2.0}, 100.0), 2.0);
}

namespace {
probe_sample passed_probe(double at, double connect, double reply) {
  probe_sample s;
  s.elapsed_ms = at;
  s.ramp = at < LOADED_RAMP_MS;
  s.ok = true;
  s.connect_ms = connect;
  s.reply_ms = reply;
  return s;
}
}  // namespace

TEST(loaded_latency, failed_probes_are_counted_and_left_out_of_the_figures) {
  probe_sample failed;
  failed.elapsed_ms = 1500.0;
  failed.error = "no reply within 2 s";
  std::vector<probe_sample> idle = {passed_probe(0, 10.0, 11.0), passed_probe(100, 12.0, 13.0),
                                    failed};
  // The first two start in the ramp: reported apart, out of the loaded figures.
  std::vector<probe_sample> loaded = {
      passed_probe(100, 1.0, 2.0),    passed_probe(900, 3.0, 300.0),
      passed_probe(1000, 50.0, 40.0), failed,
      passed_probe(2000, 70.0, 80.0), passed_probe(3000, 90.0, 60.0)};
  std::optional<double> idle_ms = idle_round_trip(idle);
  ASSERT_TRUE(idle_ms);
  EXPECT_DOUBLE_EQ(*idle_ms, 12.0);  // the median of the request-to-reply times
  loaded_figures f = loaded_figures_of(loaded, idle_ms);
  EXPECT_EQ(f.counts.made, 4);
  EXPECT_EQ(f.counts.failed, 1);
  EXPECT_DOUBLE_EQ(*f.median_ms, 60.0);
  EXPECT_DOUBLE_EQ(*f.p90_ms, 76.0);
  EXPECT_DOUBLE_EQ(*f.connect_median_ms, 70.0);
  EXPECT_DOUBLE_EQ(*f.increase_ms, 48.0);
  EXPECT_DOUBLE_EQ(*f.rpm, 1000.0);
  EXPECT_STREQ(f.grade, "B");
  EXPECT_EQ(f.ramp_counts.made, 2);
  EXPECT_DOUBLE_EQ(*f.ramp_median_ms, 151.0);
  // Without an idle figure there is no increase and no grade, only the loaded ones.
  loaded_figures alone = loaded_figures_of(loaded, std::nullopt);
  EXPECT_FALSE(alone.increase_ms);
  EXPECT_EQ(alone.grade, nullptr);
  loaded_figures none = loaded_figures_of({failed}, idle_ms);
  EXPECT_FALSE(none.median_ms);
  EXPECT_EQ(none.counts.failed, 1);
}

TEST(loaded_latency, a_proxy_that_completes_connections_adds_nothing_and_is_named) {
  // Connections stand at once at a proxy; the server's replies take 80 ms, loaded or not.
  std::vector<probe_sample> idle = {passed_probe(0, 0.05, 80.0), passed_probe(100, 0.04, 81.0)};
  std::vector<probe_sample> loaded = {passed_probe(1500, 0.05, 81.0),
                                      passed_probe(2500, 0.04, 82.0)};
  loaded_figures f = loaded_figures_of(loaded, idle_round_trip(idle));
  EXPECT_LT(*f.increase_ms, 5.0);
  ASSERT_TRUE(idle_setup_apart(idle));
  EXPECT_LT(*idle_setup_apart(idle), 1.0);
  EXPECT_FALSE(idle_setup_apart({passed_probe(0, 20.0, 21.0)}));
}

TEST(loaded_latency, probe_gap_keeps_to_a_share_of_the_rate_and_a_floor_of_probes) {
  struct gap_case {
    double rate_mbps;
    int duration_ms;
    double low_ms, high_ms;
  };
  gap_case cases[] = {
      {1000.0, 10000, PROBE_INTERVAL_MS, PROBE_INTERVAL_MS},  // fast: the prober's pace
      {1.0, 10000, 700.0, 900.0},                             // 1 Mbit/s: the share is ~0.8 s
      {0.256, 10000, 1500.0, 1500.0},  // 256 kbit/s: six probes after the ramp, under 1 %
      {0.128, 10000, 2500.0, 2500.0},  // 128 kbit/s: 1 % of the line decides
      {0.064, 10000, 4400.0, 4500.0},  // 64 kbit/s: two probes after the ramp
      {0.024, 10000, 4500.0, 4500.0},  // slower: the floor of two
      {0.0, 10000, 4500.0, 4500.0},    // no rate yet: as for the slowest line
      {0.0, 1000, 375.0, 375.0},       // a short test: two after its quarter of ramp
  };
  for (const gap_case &c : cases) {
    double gap = loaded_probe_gap_ms(c.rate_mbps, c.duration_ms);
    EXPECT_GE(gap, c.low_ms) << c.rate_mbps;
    EXPECT_LE(gap, c.high_ms) << c.rate_mbps;
  }
  // Where the share decides, probes in the busier direction stay under it; where the
  // wanted count of probes does, under the most that share may grow to.
  double gap_s = loaded_probe_gap_ms(0.5, 60000) / 1000.0;
  EXPECT_LE(PROBE_WIRE_BYTES * 8.0 / gap_s, PROBE_SHARE * 0.5e6 * 1.001);
  for (double rate_mbps : {0.1, 0.2, 0.256, 0.4, 0.8}) {
    double slow_gap_s = loaded_probe_gap_ms(rate_mbps, 10000) / 1000.0;
    EXPECT_LE(PROBE_WIRE_BYTES * 8.0 / slow_gap_s, PROBE_SHARE_MAX * rate_mbps * 1e6 * 1.001)
        << rate_mbps;
  }
}

TEST(loaded_latency, the_last_probe_starts_close_to_the_end_however_wide_the_gap) {
  struct next_case {
    double now_ms, gap_ms;
    double want_ms;
  };
  next_case cases[] = {
      {5000.0, 800.0, 800.0},    // well before the end: the share's gap
      {9500.0, 800.0, 400.0},    // the next would come after the end: the last at 9.9 s
      {9100.0, 800.0, 800.0},    // lands on 9.9 s by itself
      {9700.0, 800.0, 800.0},    // less than half a gap to 9.9 s: no start after this one
      {9850.0, 50.0, 100.0},     // never below the prober's fastest pace
      {7000.0, 4500.0, 2900.0},  // a slow line's wide gap: the last start at 9.9 s too
  };
  for (const next_case &c : cases) {
    EXPECT_DOUBLE_EQ(loaded_next_gap_ms(c.now_ms, c.gap_ms, 10000), c.want_ms) << c.now_ms;
  }
}

TEST(loaded_latency, a_slow_lines_schedule_has_a_ramp_probe_and_ends_at_the_stream_end) {
  // The schedule at 1 Mbit/s over a 10 s test, as the prober asks it: the probe in the
  // middle of the ramp, then the share's gap, the last start close to the end.
  const int duration_ms = 10000;
  const double ramp_ms = loaded_ramp_ms(duration_ms);
  const double gap_ms = loaded_probe_gap_ms(1.0, duration_ms);
  ASSERT_TRUE(loaded_ramp_probe(gap_ms, ramp_ms));
  EXPECT_FALSE(loaded_ramp_probe(loaded_probe_gap_ms(0.256, duration_ms), ramp_ms));
  std::vector<double> starts;
  for (double now = ramp_ms / 2; now <= duration_ms && starts.size() < 100;
       now += loaded_next_gap_ms(now, gap_ms, duration_ms)) {
    starts.push_back(now);
  }
  ASSERT_GE(starts.size(), 3u);
  EXPECT_LT(starts.front(), ramp_ms);
  EXPECT_GE(starts.back(), duration_ms - 2 * LOADED_LAST_START_MS);
  EXPECT_LE(starts.back(), static_cast<double>(duration_ms));
  for (std::size_t i = 1; i < starts.size(); ++i) {
    EXPECT_GE(starts[i] - starts[i - 1], gap_ms / 2) << i;
  }
  // The probes' traffic over the test, the last one's included, stays under half a
  // percent of the line.
  const double bits = static_cast<double>(starts.size()) * PROBE_WIRE_BYTES * 8.0;
  EXPECT_LE(bits / (duration_ms / 1000.0), 0.005 * 1e6) << starts.size();
}

TEST(loaded_latency, a_probe_that_timed_out_under_load_counts_with_its_limit) {
  // The requests (or the set-ups of those that never connected) 1.1 s apart, so that
  // each value stands for as long a stretch of the test as the others.
  probe_sample reply_timed_out = passed_probe(6900, 1000, 0);
  reply_timed_out.ok = false;
  reply_timed_out.reply_ms = 0.0;
  reply_timed_out.fault = error_kind::timeout;
  reply_timed_out.error = "no reply within 2 s";
  probe_sample connect_timed_out;
  connect_timed_out.elapsed_ms = 6800.0;
  connect_timed_out.fault = error_kind::timeout;
  connect_timed_out.error = "no connection within 3000 ms";
  probe_sample refused;
  refused.elapsed_ms = 6500.0;
  refused.fault = error_kind::refused;
  refused.error = "Connection refused";
  std::vector<probe_sample> loaded = {passed_probe(2000, 400, 700),
                                      passed_probe(3000, 500, 800),
                                      passed_probe(4000, 600, 900),
                                      passed_probe(5000, 700, 1000),
                                      reply_timed_out,
                                      connect_timed_out,
                                      refused};
  loaded_figures f = loaded_figures_of(loaded, 20.0);
  EXPECT_EQ(f.counts.made, 7);
  EXPECT_EQ(f.counts.failed, 3);
  // 700, 800, 900, 1000, and at least 2000 and 3000; the refusal says nothing of the queue.
  EXPECT_DOUBLE_EQ(*f.median_ms, 950.0);
  EXPECT_DOUBLE_EQ(*f.p90_ms, 2500.0);
  EXPECT_DOUBLE_EQ(*f.connect_median_ms, 550.0);  // of the connections that stood and passed
  // A probe that fails otherwise is counted as failed, in no figure.
  loaded_figures refusals = loaded_figures_of({refused, refused}, 20.0);
  EXPECT_FALSE(refusals.median_ms);
  EXPECT_EQ(refusals.counts.failed, 2);
}

TEST(loaded_latency, loaded_limits_follow_the_deepest_queue_seen_within_the_hold) {
  const probe_limits library;
  struct limits_case {
    double deepest_ms, left_ms;
    int connect_ms, whole_ms;
  };
  limits_case cases[] = {
      {0.5, 9000.0, library.connect_ms, 15000},      // a clean line: the library's set-up limit
      {1000.0, 9000.0, library.connect_ms, 15000},   // twice a second is under the library's
      {2500.0, 6000.0, 5000, 12000},                 // a queue of seconds: twice the deepest
      {6000.0, 8000.0, LOADED_LIMIT_MAX_MS, 14000},  // at most the cap
      {3000.0, 500.0, 4500, 6500},                   // near the end: the hold leaves the reply
      {3000.0, 0.0, 4000, 6000},                     // at the end: a set-up of a deep queue
      {1000.0, -500.0, library.connect_ms, 5500},    // never below the library's
      {9000.0, 20000.0, LOADED_LIMIT_MAX_MS, 2 * LOADED_LIMIT_MAX_MS},  // a long test
  };
  for (const limits_case &c : cases) {
    probe_limits l = loaded_probe_limits(c.deepest_ms, c.left_ms);
    EXPECT_EQ(l.connect_ms, c.connect_ms) << c.deepest_ms << " " << c.left_ms;
    EXPECT_EQ(l.reply_ms, library.reply_ms) << c.deepest_ms;
    EXPECT_EQ(l.whole_ms, c.whole_ms) << c.deepest_ms << " " << c.left_ms;
    EXPECT_DOUBLE_EQ(l.reply_per_setup, LOADED_LIMIT_FACTOR);
    EXPECT_LE(l.connect_ms + l.reply_ms,
              std::max(l.whole_ms, library.connect_ms + library.reply_ms));
  }
  // A probe that timed out under a longer limit counts with that limit.
  probe_sample timed_out = passed_probe(3900, 2500, 0);  // its request 1 s after the last
  timed_out.ok = false;
  timed_out.fault = error_kind::timeout;
  timed_out.limit_ms = 5000.0;
  loaded_figures f = loaded_figures_of(
      {passed_probe(2000, 2400, 2600), passed_probe(3000, 2400, 2800), timed_out}, 20.0);
  EXPECT_DOUBLE_EQ(*f.median_ms, 2800.0);
  EXPECT_DOUBLE_EQ(*f.p90_ms, 5000.0 - 0.2 * (5000.0 - 2800.0));
}

TEST(loaded_latency, a_probe_counts_as_loaded_when_its_request_joined_the_queue_in_time) {
  probe_sample failed_late;
  failed_late.elapsed_ms = 10200.0;
  failed_late.error = "no connection within 3000 ms";
  probe_sample failed_in_time = failed_late;
  failed_in_time.elapsed_ms = 9500.0;
  // A test that ended at 10 s, on a line whose queue holds about a second.
  std::vector<probe_sample> ended = {
      passed_probe(8600, 1000, 1010),  // request at 9.6 s, reply after the end: loaded
      passed_probe(8900, 1100, 1000),  // request at 10.0 s, the end itself: loaded
      passed_probe(9200, 1000, 300),   // request at 10.2 s, into a draining queue: left out
      failed_in_time,                  // started under load: counted as failed
      failed_late,                     // started after the end: left out
  };
  // Where something on the path completes connections, a set-up measures no queue.
  std::vector<probe_sample> kept = probes_under_load(ended, 10000.0, false);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_DOUBLE_EQ(kept[0].elapsed_ms, 8600.0);
  EXPECT_DOUBLE_EQ(kept[1].elapsed_ms, 8900.0);
  EXPECT_FALSE(kept[2].ok);
  EXPECT_DOUBLE_EQ(kept[2].elapsed_ms, 9500.0);
  loaded_figures f = loaded_figures_of(kept, 20.0);
  EXPECT_EQ(f.counts.made, 3);
  EXPECT_EQ(f.counts.failed, 1);
  EXPECT_DOUBLE_EQ(*f.median_ms, 1005.0);
}

TEST(loaded_latency, a_probe_whose_connection_stood_after_the_end_counts_with_its_set_up) {
  // A test that ended at 10 s, on a line whose queue grew to about 3 s by its end. What
  // each probe measured joined the queue 0.4 s after the one before (a request, or the
  // set-up of a late probe).
  probe_sample reply_timed_out = passed_probe(9200, 2900, 0);
  reply_timed_out.ok = false;
  reply_timed_out.fault = error_kind::timeout;
  reply_timed_out.limit_ms = 2000.0;
  probe_sample reset = passed_probe(9400, 2950, 0);
  reset.ok = false;
  reset.fault = error_kind::reset;
  probe_sample setup_timed_out;
  setup_timed_out.elapsed_ms = 9600.0;
  setup_timed_out.fault = error_kind::timeout;
  setup_timed_out.limit_ms = 4100.0;
  const std::vector<probe_sample> ended = {
      passed_probe(600, 350, 360),     // the ramp
      passed_probe(6600, 1400, 2200),  // request at 8.0 s: its reply counts
      passed_probe(8100, 1900, 2900),  // request at the end itself: its reply counts
      passed_probe(8400, 2000, 400),   // request at 10.4 s, into a draining queue: late
      passed_probe(8800, 2800, 150),   // late: the set-up is what met the queue
      reply_timed_out,                 // late, and its reply never came: still its set-up
      reset,                           // late and reset: kept and counted, no value
      setup_timed_out,                 // never connected: counts with its limit
      passed_probe(10100, 2900, 100),  // started after the end: left out
  };
  const std::vector<probe_sample> kept = probes_under_load(ended, 10000.0, true);
  ASSERT_EQ(kept.size(), 8u);
  const bool late[] = {false, false, false, true, true, true, true, false};
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].late, late[i]) << kept[i].elapsed_ms;
    EXPECT_DOUBLE_EQ(kept[i].elapsed_ms, ended[i].elapsed_ms);
  }
  EXPECT_FALSE(loaded_time(kept[6]));
  EXPECT_DOUBLE_EQ(*loaded_time(kept[3]), 2000.0);
  EXPECT_DOUBLE_EQ(*loaded_time(kept[5]), 2900.0);
  loaded_figures f = loaded_figures_of(kept, 20.0);
  EXPECT_EQ(f.ramp_counts.made, 1);
  EXPECT_EQ(f.counts.made, 7);
  EXPECT_EQ(f.counts.failed, 3);
  // 2200, 2900, 2000, 2800, 2900 and at least 4100, evenly apart: the replies the
  // draining queue gave the late probes (400 and 150 ms) are in none of the figures.
  EXPECT_DOUBLE_EQ(*f.median_ms, 2850.0);
  EXPECT_STREQ(f.grade, "F");
  // The same probes where the set-ups were completed on the way: the late ones are
  // left out, and the deep end of the test with them. What is left joined the queue at
  // 8.0 s (2200), 9.6 s (4100) and 10.0 s (2900): weights 1.6, 1.0 and 0.4 s, places
  // 0.8, 1.8 and 2.5 in value order, the median at 1.65 between the first two.
  const std::vector<probe_sample> without = probes_under_load(ended, 10000.0, false);
  ASSERT_EQ(without.size(), 4u);
  EXPECT_DOUBLE_EQ(*loaded_figures_of(without, 20.0).median_ms, 2200.0 + 700.0 * 0.85);
}

TEST(loaded_latency, each_loaded_value_weighs_as_the_stretch_of_the_test_it_stands_for) {
  // The queue grows: each probe's set-up is longer, so that the requests come further
  // apart (1.0, 1.5, 2.0, 2.5 s), while the probes start every 0.5 s.
  const std::vector<probe_sample> growing = {
      passed_probe(1000, 0, 100), passed_probe(1500, 500, 200), passed_probe(2000, 1000, 300),
      passed_probe(2500, 1500, 400), passed_probe(3000, 2000, 500)};
  // Requests at 1.0, 2.0, 3.0, 4.0 and 5.0 s: evenly apart, the median as plain.
  EXPECT_DOUBLE_EQ(*loaded_figures_of(growing, 20.0).median_ms, 300.0);
  // Requests at 1.0, 1.1, 1.2 s and then at 4.0 and 5.0 s: the three close together
  // stand for little of the test, the last two for most of it: the median moves up.
  const std::vector<probe_sample> bunched = {
      passed_probe(1000, 0, 100), passed_probe(1000, 100, 200), passed_probe(1000, 200, 300),
      passed_probe(3000, 1000, 400), passed_probe(4000, 1000, 500)};
  loaded_figures f = loaded_figures_of(bunched, 20.0);
  // Weights 0.1, 0.1, 1.45, 1.9, 1.0 (the third half the way to 1.1 s and to 4.0 s);
  // places 0.05, 0.15, 0.925, 2.6, 4.05; the median at 2.05 lies between 300 and 400.
  EXPECT_DOUBLE_EQ(*f.median_ms, 300.0 + 100.0 * (2.05 - 0.925) / (2.6 - 0.925));
  EXPECT_GT(*f.median_ms, *percentile({100, 200, 300, 400, 500}, 50.0));
  EXPECT_LE(*f.p90_ms, 500.0);
  EXPECT_GE(*f.p90_ms, *f.median_ms);
}

TEST(loaded_latency, a_recorded_deep_queue_reads_what_an_echo_sent_over_the_test_reads) {
  // A 10 s download over 1 Mbit/s with a 20 ms round trip behind a router queue of 4 s,
  // as the command's prober recorded it (start, set-up, reply in ms; the first two in
  // the ramp). ICMP every 0.2 s under iperf3's load of the same link read a median of
  // 948 ms over the echoes sent from 2 s to 10 s; the queue grew until the end.
  const double recorded[][3] = {
      {501, 341, 365},    {808, 361, 378},    {1115, 359, 403},   {1421, 370, 415},
      {1726, 405, 415},   {2032, 416, 451},   {2337, 427, 463},   {2641, 441, 475},
      {2944, 454, 487},   {3247, 467, 512},   {3551, 492, 548},   {3854, 518, 596},
      {4158, 555, 657},   {4461, 605, 742},   {4764, 666, 803},   {5068, 740, 924},
      {5371, 813, 1046},  {5674, 875, 1192},  {5978, 985, 1350},  {6281, 1083, 1556},
      {6584, 1181, 1752}, {6888, 1302, 1973}, {7191, 1449, 2205}, {7493, 1610, 2438},
      {7796, 1771, 2656}, {8098, 1918, 2877}, {8401, 2055, 2466}, {8703, 2228, 1994},
      {9005, 2364, 1560}, {9308, 2501, 1123}, {9610, 2661, 663},  {9913, 2809, 214}};
  const double icmp_ms = 948.0;
  std::vector<probe_sample> ended;
  for (const auto &r : recorded) ended.push_back(passed_probe(r[0], r[1], r[2]));
  const std::vector<probe_sample> kept = probes_under_load(ended, 10000.0, true);
  ASSERT_EQ(kept.size(), ended.size());
  const auto late =
      std::count_if(kept.begin(), kept.end(), [](const probe_sample &s) { return s.late; });
  EXPECT_EQ(late, 7);  // from 8.1 s on, their connections stood after the end
  loaded_figures f = loaded_figures_of(kept, 20.6);
  EXPECT_GT(*f.median_ms, 0.85 * icmp_ms);
  EXPECT_LT(*f.median_ms, 1.15 * icmp_ms);
  EXPECT_STREQ(f.grade, bufferbloat_grade(icmp_ms - 20.0));
  // Each value counted alike, the last seconds would weigh twice (the requests of the
  // probes before 8.4 s and the set-ups of the late ones both fall in them).
  std::vector<double> plain;
  for (const probe_sample &s : kept) {
    if (!s.ramp) plain.push_back(*loaded_time(s));
  }
  EXPECT_GT(*percentile(plain, 50.0), 1.15 * icmp_ms);
}

TEST(loaded_latency, the_prober_starts_probes_to_the_end_when_late_ones_count) {
  struct due_case {
    double now_ms, last_setup_ms;
    bool setups_count, due;
  };
  const due_case cases[] = {
      {8000.0, 2500.0, true, true},    // its set-up still meets the stream's queue
      {9990.0, 2500.0, true, true},    // to the last moment of the stream
      {10010.0, 0.0, true, false},     // after the end: the queue drains
      {7000.0, 2500.0, false, true},   // its request goes before the end
      {8000.0, 2500.0, false, false},  // its request would go after the end
  };
  for (const due_case &c : cases) {
    EXPECT_EQ(loaded_probe_due(c.now_ms, c.last_setup_ms, 10000, c.setups_count), c.due)
        << c.now_ms << " " << c.setups_count;
  }
}

TEST(loaded_latency, the_line_has_emptied_when_a_probe_reads_the_idle_round_trip) {
  probe_sample timed_out;
  timed_out.error = "no connection within 3000 ms";
  struct empty_case {
    std::vector<probe_sample> ended;
    std::optional<double> idle_ms;
    bool emptied;
  };
  empty_case cases[] = {
      {{}, 100.0, false},
      {{timed_out, passed_probe(0, 900, 700)}, 100.0, false},  // still draining
      {{timed_out, passed_probe(0, 900, 700), passed_probe(0, 300, 129)}, 100.0, true},
      {{passed_probe(0, 90, 131)}, 100.0, false},  // just past 20 % and 10 ms
      // Without an idle figure: two in a row that agree.
      {{passed_probe(0, 900, 700), passed_probe(0, 300, 400)}, std::nullopt, false},
      {{passed_probe(0, 300, 105), timed_out, passed_probe(0, 300, 100)}, std::nullopt, false},
      {{passed_probe(0, 300, 105), passed_probe(0, 300, 100)}, std::nullopt, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(line_emptied(cases[i].ended, cases[i].idle_ms), cases[i].emptied) << i;
  }
}

TEST(matches_stream_limit, only_where_a_limit_in_whole_seconds_ends_a_stream) {
  struct limit_case {
    double ran_ms;
    std::optional<double> ping_ms;
    bool matches;
  };
  limit_case cases[] = {
      {1000.0, std::nullopt, true},  {1004.0, std::nullopt, true}, {980.0, std::nullopt, true},
      {1500.0, std::nullopt, false}, {6.0, std::nullopt, false},   {490.0, std::nullopt, false},
      {1200.0, std::nullopt, false}, {1200.0, 100.0, true},        {59990.0, std::nullopt, true},
      {900.0, std::nullopt, false},
  };
  for (const limit_case &c : cases) {
    SCOPED_TRACE(c.ran_ms);
    EXPECT_EQ(matches_stream_limit(c.ran_ms, c.ping_ms), c.matches);
  }
}

TEST(wrap_words, breaks_between_words_and_counts_what_shows) {
  // A line may fill the width exactly: "aaa bbb" has 7 columns. The indent goes before the
  // continuation lines only, not before the first.
  EXPECT_EQ(wrap_words("aaa bbb ccc", 7, 2), "aaa bbb\n  ccc");
  // Escape codes and UTF-8 characters take no room of their own.
  EXPECT_EQ(wrap_words("\x1b[1maaa\x1b[0m \xc2\xb7 bbb", 7, 0), "\x1b[1maaa\x1b[0m \xc2\xb7\nbbb");
  // A word longer than the line stays whole.
  EXPECT_EQ(wrap_words("a verylongword b", 5, 1), "a\n verylongword\n b");
  // The two letters and one block character take three columns, though the block alone is three
  // bytes long.
  EXPECT_EQ(visible_width("\x1b[1;32mab\x1b[0m\xe2\x96\x88"), 3u);
}

TEST(live_line, fits_every_width_from_20_columns) {
  for (int columns : {20, 30, 40, 47, 48, 60, 80, 200}) {
    SCOPED_TRACE(columns);
    terminal_style style;
    style.live = true;
    style.utf8 = true;
    style.columns = columns;
    live_line line(stdout, style);
    std::string text = line.plain({"Download", "Down"}, 100, "9412.6 Mbit/s");
    EXPECT_LE(visible_width(text), static_cast<std::size_t>(columns - 1)) << text;
    // The figure survives whole, with its unit, at every width.
    EXPECT_NE(text.find("9412.6 Mbit/s"), std::string::npos) << text;
    EXPECT_EQ(text.find("Download") != std::string::npos, columns >= 48) << text;
    // The percent goes before the unit is cut.
    EXPECT_EQ(text.find("100%") != std::string::npos, columns >= 25) << text;
  }
}

TEST(live_line, a_figure_is_cut_between_words_alone) {
  terminal_style style;
  style.live = true;
  style.columns = 20;
  live_line line(stdout, style);
  // (figure, what the narrowest line shows of it)
  const std::pair<const char *, const char *> cases[] = {
      {"512.0 kbit/s", "512.0 kbit/s"},
      {"12.50 Gbit/s", "12.50 Gbit/s"},
      {"940.2 Mbit/s (cut short)", "940.2 Mbit/s"},
      {"9412.66 Mbit/s", "9412.66"},
  };
  for (const auto &[figure, shown] : cases) {
    SCOPED_TRACE(figure);
    std::string text = line.plain({"Download", "Down"}, 50, figure);
    EXPECT_LE(visible_width(text), 19u) << text;
    EXPECT_EQ(text, std::string("Down  ") + shown);
  }
}

}  // namespace
}  // namespace tarvik::cli
