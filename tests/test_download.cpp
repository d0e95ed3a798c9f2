// The download test: one connection with the single request byte 'D', a rate that
// counts what arrived over the measured time, servers that stream, go silent, close
// early or reset, and cancellation from another thread and from inside a report.
#include <atomic>
#include <string>
#include <thread>

#include "delayed_cancel.h"
#include "library_fixture.h"

using namespace tarvik_test;
using namespace std::chrono_literals;

namespace {

class Download : public library_test {};

TEST_F(Download, StreamIsMeasuredForTheRequestedTimeAfterOneRequestByte) {
  fake_server &server = serve();
  record_ticks();
  const auto start = std::chrono::steady_clock::now();
  const double mbps = tarvik_download(server.host(), server.port(), 300);
  const double elapsed = ms_since(start);
  ASSERT_GT(mbps, 0.0) << tarvik_last_error();
  EXPECT_GE(elapsed, 300.0);
  EXPECT_LT(elapsed, 1300.0);

  ASSERT_TRUE(server.wait_for_connections(1, 2000ms));
  const connection_log log = server.connections().front();
  EXPECT_EQ(log.request, 'D');
  EXPECT_EQ(log.received_total, 1u) << "the client sends nothing after its request";
  // The client cannot have counted more than the server sent, over at least 300 ms.
  EXPECT_LE(mbps, static_cast<double>(log.sent_total) * 8 / 1e6 / 0.3);

  const snapshot now = current_snapshot();
  EXPECT_EQ(now.phase, "complete");
  EXPECT_EQ(now.download_mbps, mbps);
  EXPECT_EQ(now.duration_ms, 300);
  const auto ticks = recorded_ticks();
  ASSERT_FALSE(ticks.empty());
  EXPECT_EQ(ticks.back().phase, "download");
  EXPECT_EQ(ticks.back().percent, 100);
  EXPECT_EQ(ticks.back().value, mbps);
}

TEST_F(Download, SilentServerGivesZeroAtAboutTheRequestedTime) {
  server_script script;
  script.download = download_behaviour::silent;
  fake_server &server = serve(script);
  record_ticks();
  const auto start = std::chrono::steady_clock::now();
  const double mbps = tarvik_download(server.host(), server.port(), 300);
  const double elapsed = ms_since(start);
  EXPECT_EQ(mbps, 0.0) << tarvik_last_error();
  EXPECT_GE(elapsed, 300.0);
  EXPECT_LT(elapsed, 800.0) << "receives wait at most 20 ms each";
  EXPECT_EQ(current_snapshot().phase, "complete");
  EXPECT_EQ(current_snapshot().download_mbps, 0.0);
  const auto ticks = recorded_ticks();
  ASSERT_FALSE(ticks.empty());
  EXPECT_EQ(ticks.back().percent, 100);
  EXPECT_EQ(ticks.back().value, 0.0);
  EXPECT_EQ(ticks.back().thread, std::this_thread::get_id());
}

TEST_F(Download, TimeThatRunsOutAtOnceStillSucceeds) {
  server_script script;
  script.download = download_behaviour::silent;
  fake_server &server = serve(script);
  record_ticks();
  EXPECT_EQ(tarvik_download(server.host(), server.port(), 1), 0.0) << tarvik_last_error();
  EXPECT_EQ(current_snapshot().phase, "complete");
  const auto ticks = recorded_ticks();
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(ticks[0].phase, "download");
  EXPECT_EQ(ticks[0].percent, 100);
  EXPECT_EQ(ticks[0].value, 0.0);
}

// 4 MiB and then the end of the stream: the test ends early and normally, and the rate
// is those bytes over a time no longer than the call took.
TEST_F(Download, ServerThatClosesEarlyEndsTheTestNormally) {
  constexpr std::uint64_t BYTES = 4u << 20;
  server_script script;
  script.download = download_behaviour::stream_then_close;
  script.download_bytes = BYTES;
  fake_server &server = serve(script);
  record_ticks();
  const auto start = std::chrono::steady_clock::now();
  const double mbps = tarvik_download(server.host(), server.port(), 5000);
  const double elapsed = ms_since(start);
  ASSERT_GT(mbps, 0.0) << tarvik_last_error();
  EXPECT_LT(elapsed, 4000.0) << "the end of the stream ends the measurement";
  EXPECT_GE(mbps, static_cast<double>(BYTES) * 8 / 1e6 / (elapsed / 1000.0));
  EXPECT_EQ(current_snapshot().phase, "complete");
  EXPECT_EQ(current_snapshot().download_mbps, mbps);
  EXPECT_EQ(recorded_ticks().back().value, mbps);
}

TEST_F(Download, ResetInTheMiddleOfTheStreamFailsWithRecvFailed) {
  server_script script;
  script.download = download_behaviour::reset_mid_stream;
  script.download_bytes = 1u << 20;
  script.download_good_first = 1;
  fake_server &server = serve(script);
  const double earlier = tarvik_download(server.host(), server.port(), 100);
  ASSERT_GT(earlier, 0.0) << tarvik_last_error();

  record_ticks();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tarvik_download(server.host(), server.port(), 5000), -1.0);
  EXPECT_LT(ms_since(start), 2000.0);
  EXPECT_STREQ(tarvik_last_error(), "Recv failed");
  const snapshot now = current_snapshot();
  EXPECT_EQ(now.phase, "error");
  EXPECT_EQ(now.download_mbps, earlier) << "a failed test keeps the earlier result";
  for (const auto &tick : recorded_ticks()) {
    EXPECT_NE(tick.thread, std::this_thread::get_id()) << "a failed test makes no closing report";
  }
}

struct cancel_case {
  const char *name;
  download_behaviour server;
};

class DownloadCancel : public library_test, public ::testing::WithParamInterface<cancel_case> {};

TEST_P(DownloadCancel, FromAnotherThreadEndsTheTestAtOnce) {
  server_script script;
  script.download = GetParam().server;
  fake_server &server = serve(script);
  record_ticks();
  delayed_cancel cancel(250ms);
  EXPECT_EQ(tarvik_download(server.host(), server.port(), 5000), -1.0);
  const auto returned = std::chrono::steady_clock::now();
  cancel.join();
  const double after_cancel = ms_between(cancel.fired_at(), returned);
  EXPECT_GE(after_cancel, 0.0);
  EXPECT_LT(after_cancel, 500.0) << "one receive's wait and the join";

  EXPECT_STREQ(tarvik_last_error(), "Cancelled by user");
  const snapshot now = current_snapshot();
  EXPECT_EQ(now.phase, "error");
  EXPECT_EQ(now.download_mbps, 0.0);
  for (const auto &tick : recorded_ticks()) {
    EXPECT_NE(tick.thread, std::this_thread::get_id()) << "a cancelled test makes no closing report";
    EXPECT_LT(tick.percent, 100);
  }
  // The flag stays set: the next test fails at once.
  EXPECT_EQ(tarvik_download(server.host(), server.port(), 100), -1.0);
  EXPECT_STREQ(tarvik_last_error(), "Cancelled by user");
  EXPECT_FALSE(server.wait_for_connections(2, 100ms));
}

TEST_P(DownloadCancel, FromInsideAReportEndsTheTestAtOnce) {
  server_script script;
  script.download = GetParam().server;
  fake_server &server = serve(script);
  record_ticks();
  std::atomic<int> seen{0};
  set_tick_hook([&seen](const tick_record &) {
    if (seen.fetch_add(1) == 1) tarvik_cancel();  // at the report of slot 1
  });
  EXPECT_EQ(tarvik_download(server.host(), server.port(), 1000), -1.0);
  const auto returned = std::chrono::steady_clock::now();
  EXPECT_STREQ(tarvik_last_error(), "Cancelled by user");
  EXPECT_EQ(current_snapshot().phase, "error");
  const auto ticks = recorded_ticks();
  ASSERT_GE(ticks.size(), 2u);
  ASSERT_TRUE(slot_percent_is(ticks[1].percent, 10));
  EXPECT_LT(ms_between(ticks[1].at, returned), 500.0);
  for (const auto &tick : ticks) {
    EXPECT_NE(tick.thread, std::this_thread::get_id()) << "a cancelled test makes no closing report";
  }
}

const cancel_case cancel_cases[] = {
    {"streaming_server", download_behaviour::stream},
    {"silent_server", download_behaviour::silent},
};

INSTANTIATE_TEST_SUITE_P(Servers, DownloadCancel, ::testing::ValuesIn(cancel_cases),
                         named_case());

}  // namespace
