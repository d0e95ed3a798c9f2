// The latency test: one connection per probe with a 9-byte request on the wire, the
// reports after each probe, mean and jitter, replies that come in pieces or too long,
// servers that close, reset or stay silent, and cancellation around the probes.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>

#include "library_fixture.h"
#include "signal_sender.h"

using namespace tarvik_test;
using namespace std::chrono_literals;

namespace {

// Builds the number from the highest byte down, so the result does not depend on the byte order of
// the machine that runs the test: the bytes 01 02 followed by six zeros give 0x0201, which is 513.
// It reads exactly eight bytes, and the caller has to know that they are there.
std::uint64_t little_endian_u64(const unsigned char *bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

std::vector<int> percents_of(const std::vector<tick_record> &ticks) {
  std::vector<int> percents;
  for (const auto &tick : ticks) percents.push_back(tick.percent);
  return percents;
}

class Ping : public library_test {};

TEST_F(Ping, ThreeProbesAreThreeConnectionsOfNineBytesWithReportsAtThirds) {
  fake_server &server = serve();
  record_ticks();
  const double clock_before = monotonic_us();
  const double mean = tarvik_ping(server.host(), server.port(), 3);
  const double clock_after = monotonic_us();
  ASSERT_GE(mean, 0.0) << tarvik_last_error();

  const auto ticks = recorded_ticks();
  ASSERT_EQ(ticks.size(), 3u);
  EXPECT_EQ(percents_of(ticks), (std::vector<int>{33, 66, 100}));
  for (const auto &tick : ticks) {
    EXPECT_EQ(tick.phase, "ping");
    EXPECT_EQ(tick.value, 0.0);
    EXPECT_EQ(tick.thread, std::this_thread::get_id())
        << "probe reports come on the calling thread";
    // The result is published once, after the last probe.
    EXPECT_EQ(parse_snapshot(tick.snapshot).phase, "ping");
  }
  EXPECT_FALSE(ticks_overlapped());

  ASSERT_TRUE(server.wait_for_connections(3, 2000ms));
  const auto probes = server.connections();
  ASSERT_EQ(probes.size(), 3u);
  std::uint64_t previous = 0;
  for (const auto &probe : probes) {
    ASSERT_EQ(probe.received_total, 9u) << "one 9-byte request per connection and nothing after it";
    EXPECT_EQ(probe.received[0], 0x50);
    // The timestamp is the client's CLOCK_MONOTONIC in whole microseconds.
    const std::uint64_t stamp = little_endian_u64(probe.received.data() + 1);
    EXPECT_GE(static_cast<double>(stamp), std::floor(clock_before));
    EXPECT_LE(static_cast<double>(stamp), clock_after);
    EXPECT_GT(stamp, previous);
    previous = stamp;
    EXPECT_EQ(probe.end, "eof") << "the client ends every probe connection";
  }

  const snapshot now = current_snapshot();
  EXPECT_EQ(now.phase, "complete");
  EXPECT_EQ(now.ping_ms, mean);
  EXPECT_GE(now.jitter_ms, 0.0);
}

// `count` is the argument of the call and `probes` the number that must come of it: 0 and -3
// become 1, 5000 becomes 1000, and 1 and 10 stay as they are.
struct count_case {
  const char *name;
  int count;
  int probes;
};

class ProbeCount : public library_test, public ::testing::WithParamInterface<count_case> {};

TEST_P(ProbeCount, IsClampedToOneThroughAThousand) {
  const count_case &c = GetParam();
  fake_server &server = serve();
  record_ticks();
  const double mean = tarvik_ping(server.host(), server.port(), c.count);
  ASSERT_GE(mean, 0.0) << tarvik_last_error();
  ASSERT_TRUE(server.wait_for_connections(static_cast<std::size_t>(c.probes), 5000ms));
  // This wait is meant to run out, so it adds 50 ms to each passing case. The wait before it shows
  // only that enough probes came, this one that no further probe follows.
  EXPECT_FALSE(server.wait_for_connections(static_cast<std::size_t>(c.probes) + 1, 50ms));

  const auto percents = percents_of(recorded_ticks());
  ASSERT_EQ(percents.size(), static_cast<std::size_t>(c.probes));
  for (std::size_t k = 1; k <= percents.size(); ++k) {
    // With 1000 probes several reports share a percent: the first nine carry 0, the tenth carries
    // 1, and only the last carries 100. With one probe the single report is 100.
    EXPECT_EQ(percents[k - 1], static_cast<int>(100 * k / percents.size())) << "report " << k;
  }
  if (c.probes == 1) {
    EXPECT_EQ(current_snapshot().jitter_ms, 0.0) << "one probe has no difference";
  }
}

const count_case count_cases[] = {
    {"zero", 0, 1},  {"negative", -3, 1},           {"one", 1, 1},
    {"ten", 10, 10}, {"five_thousand", 5000, 1000},
};

INSTANTIATE_TEST_SUITE_P(Counts, ProbeCount, ::testing::ValuesIn(count_cases), named_case());

// Replies held back 20, 120 and 20 ms make probe times that differ by about 100 ms.
// The reports mark the end of each probe on the caller's clock, so the times between
// them give each probe's time, up to the little that the library does between probes
// (closing, the report itself); mean and jitter must follow from those times.
TEST_F(Ping, MeanAndJitterFollowTheProbeTimes) {
  server_script script;
  script.ping_delays = {20ms, 120ms, 20ms};
  fake_server &server = serve(script);
  record_ticks();
  const auto start = std::chrono::steady_clock::now();
  const double mean = tarvik_ping(server.host(), server.port(), 3);
  ASSERT_GE(mean, 0.0) << tarvik_last_error();
  const auto ticks = recorded_ticks();
  ASSERT_EQ(ticks.size(), 3u);
  // The first time runs from the start of the call, since there is no earlier report to measure
  // from. With the scripted delays the three come to a little over 20, 120 and 20 ms.
  const double r1 = ms_between(start, ticks[0].at);
  const double r2 = ms_between(ticks[0].at, ticks[1].at);
  const double r3 = ms_between(ticks[1].at, ticks[2].at);

  const snapshot now = current_snapshot();
  EXPECT_EQ(now.ping_ms, mean);
  // The server holds its replies back for 20 + 120 + 20 = 160 ms in all, so the mean of three
  // probes cannot be less than about 53.3 ms.
  EXPECT_GE(mean, 160.0 / 3);
  // The three times add up to the span from the start to the last report, so a third of that is
  // the most that the mean can be.
  EXPECT_LE(mean, (r1 + r2 + r3) / 3) << "a probe time leaves out the work between probes";
  EXPECT_NEAR(mean, (r1 + r2 + r3) / 3, 10.0);
  EXPECT_NEAR(now.jitter_ms, (std::fabs(r2 - r1) + std::fabs(r3 - r2)) / 2, 10.0);
  // Jitter is the mean of the absolute differences between neighbouring probes, here (100 + 100) /
  // 2 = 100 ms. The floor of 60 tells it from a standard deviation, which for 20, 120 and 20 is
  // about 47, or 58 when divided by n - 1.
  EXPECT_GE(now.jitter_ms, 60.0);
}

struct good_reply_case {
  const char *name;
  ping_behaviour behaviour;
  std::chrono::milliseconds delay;
};

class GoodReply : public library_test, public ::testing::WithParamInterface<good_reply_case> {};

TEST_P(GoodReply, CompletesEveryProbe) {
  const good_reply_case &c = GetParam();
  server_script script;
  script.ping = c.behaviour;
  script.ping_delay = c.delay;
  fake_server &server = serve(script);
  record_ticks();
  const double mean = tarvik_ping(server.host(), server.port(), 3);
  ASSERT_GE(mean, 0.0) << tarvik_last_error();
  // The delay of the case is also the least mean it allows. For the split reply this shows that a
  // probe is timed until the last piece is in, not until the first three bytes.
  EXPECT_GE(mean, static_cast<double>(c.delay.count()));
  EXPECT_EQ(recorded_ticks().size(), 3u);
  EXPECT_EQ(current_snapshot().phase, "complete");
  ASSERT_TRUE(server.wait_for_connections(3, 2000ms));
  for (const auto &probe : server.connections()) EXPECT_EQ(probe.received_total, 9u);
}

const good_reply_case good_reply_cases[] = {
    {"echo", ping_behaviour::echo, 0ms},
    {"split_3_then_5", ping_behaviour::split_3_then_5, 50ms},
    {"sixteen_bytes", ping_behaviour::over_long, 0ms},
};

INSTANTIATE_TEST_SUITE_P(Replies, GoodReply, ::testing::ValuesIn(good_reply_cases), named_case());

// The two limits apply to the whole failing call, including the probes answered before the bad
// one. Silence has to use up the 2 s that a reply gets, hence 1900 to 3500 ms, while a closed or
// reset connection must be noticed at once and fail in under a second.
struct bad_reply_case {
  const char *name;
  ping_behaviour behaviour;
  int good_first;  // probes answered properly before the bad one
  int count;
  double min_ms;
  double max_ms;
};

class BadReply : public library_test, public ::testing::WithParamInterface<bad_reply_case> {};

TEST_P(BadReply, FailsWithPingTimeoutKeepingPhaseResultsAndSnapshot) {
  const bad_reply_case &c = GetParam();
  server_script script;
  script.ping = c.behaviour;
  // Two probes of an earlier test come first and are answered properly.
  script.ping_good_first = 2 + c.good_first;
  fake_server &server = serve(script);
  const double earlier = tarvik_ping(server.host(), server.port(), 2);
  ASSERT_GE(earlier, 0.0) << tarvik_last_error();
  const double earlier_jitter = current_snapshot().jitter_ms;

  record_ticks();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tarvik_ping(server.host(), server.port(), c.count), -1.0);
  const double elapsed = ms_since(start);
  EXPECT_STREQ(tarvik_last_error(), "Ping timeout");
  EXPECT_GE(elapsed, c.min_ms);
  EXPECT_LT(elapsed, c.max_ms);

  const auto ticks = recorded_ticks();
  ASSERT_EQ(ticks.size(), static_cast<std::size_t>(c.good_first));
  for (std::size_t k = 1; k <= ticks.size(); ++k) {
    EXPECT_EQ(ticks[k - 1].percent, static_cast<int>(100 * k / static_cast<std::size_t>(c.count)));
  }
  const snapshot now = current_snapshot();
  EXPECT_EQ(now.phase, "ping");
  EXPECT_EQ(now.ping_ms, earlier);
  EXPECT_EQ(now.jitter_ms, earlier_jitter);
  if (!ticks.empty()) {
    EXPECT_EQ(tarvik_result_json(), ticks.back().snapshot)
        << "nothing was published after the probes";
  }
  ASSERT_TRUE(server.wait_for_connections(static_cast<std::size_t>(2 + c.good_first + 1), 3000ms));
  EXPECT_FALSE(server.wait_for_connections(static_cast<std::size_t>(2 + c.good_first + 2), 50ms))
      << "no probe follows a failed one";
}

const bad_reply_case bad_reply_cases[] = {
    {"close_after_3_bytes", ping_behaviour::close_early, 0, 3, 0.0, 1000.0},
    {"reset", ping_behaviour::reset, 0, 3, 0.0, 1000.0},
    {"silence", ping_behaviour::silent, 0, 1, 1900.0, 3500.0},
    {"close_at_probe_5_of_10", ping_behaviour::close_early, 4, 10, 0.0, 1000.0},
};

INSTANTIATE_TEST_SUITE_P(Replies, BadReply, ::testing::ValuesIn(bad_reply_cases), named_case());

// The reply as a whole gets 2 s, so a server cannot stretch a probe by sending it in
// pieces that each come just inside the limit; pieces that all come within 2 s
// complete the probe.
TEST_F(Ping, TheWholeReplyGetsTwoSeconds) {
  server_script slow;
  slow.ping = ping_behaviour::split_3_then_5;
  // The first three bytes come after about 1.2 s and the other five after about 2.4 s. Neither
  // wait reaches 2 s, so a limit that started afresh with each piece would let this probe succeed.
  slow.ping_split_lead = 1200ms;
  slow.ping_delay = 1200ms;
  fake_server &slow_server = serve(slow);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(tarvik_ping(slow_server.host(), slow_server.port(), 1), -1.0);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_STREQ(tarvik_last_error(), "Ping timeout");
  EXPECT_GE(waited, 1900ms);

  server_script quick;
  quick.ping = ping_behaviour::split_3_then_5;
  quick.ping_split_lead = 600ms;
  quick.ping_delay = 600ms;
  fake_server &quick_server = serve(quick);
  const double mean = tarvik_ping(quick_server.host(), quick_server.port(), 1);
  ASSERT_GE(mean, 0.0) << tarvik_last_error();
  // The two waits of 600 ms add up to 1.2 s, within the limit, and the probe time must include
  // both of them.
  EXPECT_GE(mean, 1200.0);
}

TEST_F(Ping, SignalsWhileWaitingForTheReplyAreRidden) {
  server_script script;
  script.ping_delay = 400ms;
  fake_server &server = serve(script);
  // The count is shared by all senders, so only the difference from this starting value belongs to
  // this test.
  const int handled_before = signal_sender::handled();
  // The signals go to the thread that calls the library, at 100, 200 and 300 ms, all before the
  // reply is due at 400 ms, so they arrive during the wait for it.
  signal_sender signals(pthread_self(), {100ms, 200ms, 300ms});
  const double mean = tarvik_ping(server.host(), server.port(), 1);
  signals.join();
  // Without this check the test would also pass if no signal had interrupted anything.
  EXPECT_EQ(signal_sender::handled() - handled_before, 3);
  ASSERT_GE(mean, 0.0) << tarvik_last_error();
  EXPECT_GE(mean, 400.0);
}

class PingCancel : public library_test {};

TEST_F(PingCancel, DuringProbe3Of10LetsItFinishThenFails) {
  server_script script;
  script.on_request = [](const request_seen &seen) {
    // The index starts at 0 and runs on over both tests: 0 and 1 are the earlier test, and 2, 3
    // and 4 are the first three probes of the second. The cancel thus comes while the client is
    // still waiting for its third reply.
    if (seen.ping_index == 4) tarvik_cancel();  // the third probe of the second test
  };
  fake_server &server = serve(script);
  const double earlier = tarvik_ping(server.host(), server.port(), 2);
  ASSERT_GE(earlier, 0.0);

  record_ticks();
  EXPECT_EQ(tarvik_ping(server.host(), server.port(), 10), -1.0);
  EXPECT_STREQ(tarvik_last_error(), "Cancelled by user");
  // The probe under way is completed and reported with 30, and the cancel is acted on before a
  // fourth connection is opened.
  EXPECT_EQ(percents_of(recorded_ticks()), (std::vector<int>{10, 20, 30}));
  const snapshot now = current_snapshot();
  EXPECT_EQ(now.phase, "error") << "a cancellation is published";
  EXPECT_EQ(now.ping_ms, earlier);
  ASSERT_TRUE(server.wait_for_connections(5, 2000ms));
  EXPECT_FALSE(server.wait_for_connections(6, 50ms));
}

struct callback_cancel_case {
  const char *name;
  int cancel_at_percent;
  std::size_t probes_made;
};

class CancelFromReport : public library_test,
                         public ::testing::WithParamInterface<callback_cancel_case> {};

// A cancel from inside a report is seen before the next probe, or after the last one.
TEST_P(CancelFromReport, EndsTheTestWithPhaseError) {
  const callback_cancel_case &c = GetParam();
  fake_server &server = serve();
  record_ticks();
  set_tick_hook([&c](const tick_record &tick) {
    if (tick.percent == c.cancel_at_percent) tarvik_cancel();
  });
  EXPECT_EQ(tarvik_ping(server.host(), server.port(), 10), -1.0);
  EXPECT_STREQ(tarvik_last_error(), "Cancelled by user");
  EXPECT_EQ(recorded_ticks().size(), c.probes_made);
  EXPECT_EQ(current_snapshot().phase, "error");
  // No earlier ping test runs in this case, so 0.0 is the value to be kept. This holds even when
  // the cancel comes after the tenth probe, when all the times for a mean have been measured.
  EXPECT_EQ(current_snapshot().ping_ms, 0.0) << "the results of a cancelled test are dropped";
  ASSERT_TRUE(server.wait_for_connections(c.probes_made, 2000ms));
  EXPECT_FALSE(server.wait_for_connections(c.probes_made + 1, 50ms));
}

const callback_cancel_case callback_cancel_cases[] = {
    {"after_probe_2", 20, 2},
    {"after_the_last_probe", 100, 10},
};

INSTANTIATE_TEST_SUITE_P(Moments, CancelFromReport, ::testing::ValuesIn(callback_cancel_cases),
                         named_case());

}  // namespace
