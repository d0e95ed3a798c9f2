// Cancelling a throughput test, download and upload alike: from another thread and
// from inside a progress report, against a server that keeps the transfer going and one
// that lets it stall (silent for a download, no longer reading for an upload).
#include <atomic>
#include <string>
#include <thread>

#include "delayed_cancel.h"
#include "library_fixture.h"
#include "transfer_direction.h"

using namespace tarvik_test;
using namespace std::chrono_literals;

namespace {

struct cancel_case {
  const char *name;
  const transfer_direction *way;
  server_script script;
};

server_script serving_downloads(download_behaviour behaviour) {
  server_script script;
  script.download = behaviour;
  return script;
}

server_script taking_uploads(upload_behaviour behaviour) {
  server_script script;
  script.upload = behaviour;
  script.upload_bytes = 65536;
  return script;
}

class TransferCancel : public library_test, public ::testing::WithParamInterface<cancel_case> {};

TEST_P(TransferCancel, FromAnotherThreadEndsTheTestAtOnce) {
  const cancel_case &c = GetParam();
  fake_server &server = serve(c.script);
  record_ticks();
  delayed_cancel cancel(250ms);
  EXPECT_EQ(c.way->run(server.host(), server.port(), 5000), -1.0);
  const auto returned = std::chrono::steady_clock::now();
  cancel.join();
  const double after_cancel = ms_between(cancel.fired_at(), returned);
  EXPECT_GE(after_cancel, 0.0);
  EXPECT_LT(after_cancel, 500.0) << "one receive's or send's wait and the join";

  EXPECT_STREQ(tarvik_last_error(), "Cancelled by user");
  const snapshot now = current_snapshot();
  EXPECT_EQ(now.phase, "error");
  EXPECT_EQ(now.*c.way->figure, 0.0);
  for (const auto &tick : recorded_ticks()) {
    EXPECT_NE(tick.thread, std::this_thread::get_id())
        << "a cancelled test makes no closing report";
    EXPECT_LT(tick.percent, 100);
  }
  // The flag stays set: the next test fails at once, without connecting.
  EXPECT_EQ(c.way->run(server.host(), server.port(), 100), -1.0);
  EXPECT_STREQ(tarvik_last_error(), "Cancelled by user");
  EXPECT_FALSE(server.wait_for_connections(2, 100ms));
}

TEST_P(TransferCancel, FromInsideAReportEndsTheTestAtOnce) {
  const cancel_case &c = GetParam();
  fake_server &server = serve(c.script);
  record_ticks();
  std::atomic<int> seen{0};
  set_tick_hook([&seen](const tick_record &) {
    if (seen.fetch_add(1) == 1) tarvik_cancel();  // at the report of slot 1
  });
  EXPECT_EQ(c.way->run(server.host(), server.port(), 1000), -1.0);
  const auto returned = std::chrono::steady_clock::now();
  EXPECT_STREQ(tarvik_last_error(), "Cancelled by user");
  EXPECT_EQ(current_snapshot().phase, "error");
  const auto ticks = recorded_ticks();
  ASSERT_GE(ticks.size(), 2u);
  ASSERT_TRUE(slot_percent_is(ticks[1].percent, 10));
  EXPECT_LT(ms_between(ticks[1].at, returned), 500.0);
  for (const auto &tick : ticks) {
    EXPECT_NE(tick.thread, std::this_thread::get_id())
        << "a cancelled test makes no closing report";
  }
}

// The two texts may be read from inside a report, on the progress thread too: the
// library rewrites neither while a report runs, not even when the report cancels the
// test and the test ends while the callback still runs.
TEST_P(TransferCancel, TextsReadInsideAReportStayAsTheyWereUntilItReturns) {
  const cancel_case &c = GetParam();
  fake_server &server = serve(c.script);
  record_ticks();
  std::atomic<int> seen{0};
  std::string snapshot_before;
  std::string snapshot_after;
  std::string error_after = "(not read)";
  set_tick_hook([&](const tick_record &) {
    if (seen.fetch_add(1) != 1) return;  // the report of slot 1
    snapshot_before = tarvik_result_json();
    tarvik_cancel();
    // Far longer than the test needs to see the request: a receive or send waits 20 ms.
    std::this_thread::sleep_for(300ms);
    error_after = tarvik_last_error();
    snapshot_after = tarvik_result_json();
  });
  EXPECT_EQ(c.way->run(server.host(), server.port(), 1000), -1.0);
  EXPECT_EQ(error_after, "") << "the error is written once the report has returned";
  EXPECT_NE(snapshot_before.find(std::string("\"phase\":\"") + c.way->phase + "\""),
            std::string::npos)
      << snapshot_before;
  EXPECT_EQ(snapshot_after, snapshot_before);
  EXPECT_STREQ(tarvik_last_error(), "Cancelled by user");
  EXPECT_EQ(current_snapshot().phase, "error");
}

const cancel_case cancel_cases[] = {
    {"download_streaming_server", &DOWNLOAD, serving_downloads(download_behaviour::stream)},
    {"download_silent_server", &DOWNLOAD, serving_downloads(download_behaviour::silent)},
    {"upload_reading_server", &UPLOAD, taking_uploads(upload_behaviour::sink)},
    {"upload_server_that_stopped_reading", &UPLOAD, taking_uploads(upload_behaviour::stop_reading)},
};

INSTANTIATE_TEST_SUITE_P(Servers, TransferCancel, ::testing::ValuesIn(cancel_cases), named_case());

}  // namespace
