// The progress reports of the throughput tests: regular reports from one progress
// thread on a 100 ms slot schedule starting at (0, 0.0), at most one final report from
// that thread, the test's own closing report on the calling thread after the join,
// and a callback that changes or goes away in the middle of a test.
#include <atomic>
#include <string>
#include <thread>

#include "library_fixture.h"

using namespace tarvik_test;
using namespace std::chrono_literals;

namespace {

enum class direction { download, upload };

const char *word(direction d) { return d == direction::download ? "download" : "upload"; }

double run(direction d, const fake_server &server, int length_ms) {
  return d == direction::download ? tarvik_download(server.host(), server.port(), length_ms)
                                  : tarvik_upload(server.host(), server.port(), length_ms);
}

std::string direction_name(const ::testing::TestParamInfo<direction> &info) {
  return word(info.param);
}

class Reports : public library_test, public ::testing::WithParamInterface<direction> {};

TEST_P(Reports, ComeFromOneProgressThreadOnSlotsThenTheClosingOneFromTheCaller) {
  const direction d = GetParam();
  fake_server &server = serve();
  record_ticks();
  const auto start = std::chrono::steady_clock::now();
  const double mbps = run(d, server, 500);
  ASSERT_GT(mbps, 0.0) << tarvik_last_error();

  const auto ticks = recorded_ticks();
  EXPECT_FALSE(ticks_overlapped());
  ASSERT_GE(ticks.size(), 3u);
  const tick_record &closing = ticks.back();
  EXPECT_EQ(closing.phase, word(d));
  EXPECT_EQ(closing.percent, 100);
  EXPECT_EQ(closing.value, mbps);
  EXPECT_EQ(closing.thread, std::this_thread::get_id());
  EXPECT_EQ(parse_snapshot(closing.snapshot).phase, "complete")
      << "published before the closing report";

  // Every other report comes from one thread that is not the caller's: regular reports
  // for slots 0, 1, 2, ... (percent 20 per slot of a 500 ms test), then perhaps the
  // reporter's own final one with 100.
  const std::thread::id reporter = ticks.front().thread;
  EXPECT_NE(reporter, std::this_thread::get_id());
  std::size_t regular = 0;
  for (std::size_t i = 0; i + 1 < ticks.size(); ++i) {
    const tick_record &tick = ticks[i];
    EXPECT_EQ(tick.thread, reporter) << "report " << i;
    EXPECT_EQ(tick.phase, word(d)) << "report " << i;
    if (tick.percent == 100) {
      EXPECT_EQ(i + 2, ticks.size()) << "the reporter's final report is its last";
      EXPECT_GT(tick.value, 0.0);
      continue;
    }
    EXPECT_TRUE(slot_percent_is(tick.percent, static_cast<int>(20 * i))) << "report " << i;
    ++regular;
  }
  EXPECT_GE(regular, 2u);
  EXPECT_EQ(ticks[0].percent, 0);
  EXPECT_EQ(ticks[0].value, 0.0);
  EXPECT_GT(ticks[1].value, 0.0) << "the rate so far of a busy stream";
  // Slot 0 is reported at the first wake-up, about 100 ms after the start.
  const double first_at = ms_between(start, ticks[0].at);
  EXPECT_GE(first_at, 95.0);
  EXPECT_LT(first_at, 400.0);
  for (std::size_t i = 1; i < regular; ++i) EXPECT_GE(ticks[i].at, ticks[i - 1].at);
}

TEST_P(Reports, TestShorterThanOneSlotHasOnlyItsClosingReport) {
  const direction d = GetParam();
  fake_server &server = serve();
  record_ticks();
  const double mbps = run(d, server, 50);
  ASSERT_GE(mbps, 0.0) << tarvik_last_error();
  const auto ticks = recorded_ticks();
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(ticks[0].phase, word(d));
  EXPECT_EQ(ticks[0].percent, 100);
  EXPECT_EQ(ticks[0].value, mbps);
  EXPECT_EQ(ticks[0].thread, std::this_thread::get_id());
}

// A callback that takes 250 ms makes the reporter fall behind; at each wake-up it
// reports every slot that is due, in order, each with its own slot's percent.
TEST_P(Reports, SlowCallbackIsCaughtUpSlotBySlot) {
  const direction d = GetParam();
  fake_server &server = serve();
  record_ticks();
  const std::thread::id caller = std::this_thread::get_id();
  set_tick_hook([caller](const tick_record &tick) {
    if (tick.thread != caller && tick.percent < 100) std::this_thread::sleep_for(250ms);
  });
  const auto start = std::chrono::steady_clock::now();
  const double mbps = run(d, server, 1000);
  const double elapsed = ms_since(start);
  ASSERT_GE(mbps, 0.0) << tarvik_last_error();
  EXPECT_LT(elapsed, 3000.0) << "the join waits only for the catch-up under way";

  std::vector<int> regular;
  for (const auto &tick : recorded_ticks()) {
    if (tick.thread != caller && tick.percent < 100) regular.push_back(tick.percent);
  }
  ASSERT_GE(regular.size(), 4u);
  for (std::size_t k = 0; k < regular.size(); ++k) {
    EXPECT_TRUE(slot_percent_is(regular[k], static_cast<int>(10 * k))) << "slot " << k;
  }
  EXPECT_FALSE(ticks_overlapped());
}

// tarvik_set_tick(NULL) from inside the second report: no report follows, not even
// the test's closing one.
TEST_P(Reports, RemovedCallbackGetsNoMoreReportsNotEvenTheClosingOne) {
  const direction d = GetParam();
  fake_server &server = serve();
  record_ticks();
  std::atomic<int> seen{0};
  set_tick_hook([&seen](const tick_record &) {
    if (seen.fetch_add(1) == 1) tarvik_set_tick(nullptr);
  });
  const double mbps = run(d, server, 500);
  ASSERT_GE(mbps, 0.0) << tarvik_last_error();
  const auto ticks = recorded_ticks();
  ASSERT_EQ(ticks.size(), 2u);
  EXPECT_EQ(ticks[0].percent, 0);
  EXPECT_TRUE(slot_percent_is(ticks[1].percent, 20));
  EXPECT_EQ(current_snapshot().phase, "complete");
}

std::atomic<int> other_callback_calls{0};
std::atomic<int> other_callback_last_percent{-1};

void other_callback(const char *, int percent, double) {
  other_callback_calls.fetch_add(1);
  other_callback_last_percent.store(percent);
}

TEST_P(Reports, ReplacedCallbackTakesOverFromTheNextReport) {
  const direction d = GetParam();
  fake_server &server = serve();
  record_ticks();
  other_callback_calls.store(0);
  other_callback_last_percent.store(-1);
  std::atomic<int> seen{0};
  set_tick_hook([&seen](const tick_record &) {
    if (seen.fetch_add(1) == 1) tarvik_set_tick(other_callback);
  });
  const double mbps = run(d, server, 500);
  ASSERT_GE(mbps, 0.0) << tarvik_last_error();
  // The old callback gets nothing after the replacement, the new one the rest. How many
  // regular reports are left for it depends on how soon the progress thread runs on a
  // loaded machine; the closing report always comes, on the test's thread.
  EXPECT_EQ(recorded_ticks().size(), 2u);
  EXPECT_GE(other_callback_calls.load(), 1) << "at least the closing report";
  EXPECT_EQ(other_callback_last_percent.load(), 100);
}

TEST_P(Reports, TestWithoutCallbackRunsTheSame) {
  const direction d = GetParam();
  fake_server &server = serve();
  const auto start = std::chrono::steady_clock::now();
  const double mbps = run(d, server, 300);
  EXPECT_GT(mbps, 0.0) << tarvik_last_error();
  EXPECT_GE(ms_since(start), 300.0);
  EXPECT_EQ(current_snapshot().phase, "complete");
  EXPECT_TRUE(recorded_ticks().empty());
}

INSTANTIATE_TEST_SUITE_P(Directions, Reports,
                         ::testing::Values(direction::download, direction::upload), direction_name);

}  // namespace
