// The full run: latency with 10 probes, then download, then upload against one server,
// with every report in order and ("complete", 100, 0.0) last; a first stage that fails
// and runs no other; cancels during a stage and between stages.
#include <algorithm>
#include <string>
#include <thread>

#include "library_fixture.h"

using namespace tarvik_test;
using namespace std::chrono_literals;

namespace {

std::string requests_of(const fake_server &server) {
  std::string requests;
  for (const auto &log : server.connections()) {
    // A negative request marks a connection that has none on record. It is left out, so the string
    // can be shorter than the list of connections.
    if (log.request >= 0) requests += static_cast<char>(log.request);
  }
  return requests;
}

// This compares with whichever thread asks, so it is right only when called from the test's own
// thread. Inside a tick hook it would ask on the reporting thread and be true for the progress
// thread's reports too, which is why the hook further down captures the caller's id beforehand.
bool on_caller(const tick_record &tick) { return tick.thread == std::this_thread::get_id(); }

class RunAll : public library_test {};

TEST_F(RunAll, RunsTheThreeStagesInOrderAndEndsWithComplete) {
  fake_server &server = serve();
  tarvik_cancel();  // left over from earlier: the run clears it
  record_ticks();
  ASSERT_EQ(tarvik_run_all(server.host(), server.port(), 300), 0) << tarvik_last_error();
  EXPECT_STREQ(tarvik_last_error(), "");

  ASSERT_TRUE(server.wait_for_connections(12, 2000ms));
  EXPECT_EQ(requests_of(server), "PPPPPPPPPPDU");

  const snapshot final_state = current_snapshot();
  EXPECT_EQ(final_state.phase, "complete");
  EXPECT_GT(final_state.ping_ms, 0.0);
  EXPECT_GE(final_state.jitter_ms, 0.0);
  EXPECT_GT(final_state.download_mbps, 0.0);
  EXPECT_GT(final_state.upload_mbps, 0.0);
  EXPECT_EQ(final_state.duration_ms, 300);

  // The reports: ten probe reports, the download's progress reports and its closing
  // one, the same for the upload, and the run's own report last.
  const auto ticks = recorded_ticks();
  EXPECT_FALSE(ticks_overlapped());
  ASSERT_GE(ticks.size(), 13u);
  std::size_t i = 0;
  for (int k = 1; k <= 10; ++k, ++i) {
    EXPECT_EQ(ticks[i].phase, "ping");
    EXPECT_EQ(ticks[i].percent, 10 * k);
    EXPECT_TRUE(on_caller(ticks[i]));
  }
  for (const char *stage : {"download", "upload"}) {
    while (i < ticks.size() && !on_caller(ticks[i])) {
      EXPECT_EQ(ticks[i].phase, stage) << "report " << i;
      ++i;
    }
    ASSERT_LT(i, ticks.size());
    EXPECT_EQ(ticks[i].phase, stage);
    EXPECT_EQ(ticks[i].percent, 100);
    const snapshot at_close = parse_snapshot(ticks[i].snapshot);
    EXPECT_EQ(at_close.phase, "complete");
    EXPECT_EQ(at_close.ping_ms, final_state.ping_ms) << "earlier results stay during later stages";
    EXPECT_EQ(ticks[i].value, std::string(stage) == "download" ? final_state.download_mbps
                                                               : final_state.upload_mbps);
    ++i;
  }
  ASSERT_EQ(i + 1, ticks.size());
  EXPECT_EQ(ticks[i].phase, "complete");
  EXPECT_EQ(ticks[i].percent, 100);
  EXPECT_EQ(ticks[i].value, 0.0);
  EXPECT_TRUE(on_caller(ticks[i]));
  EXPECT_EQ(parse_snapshot(ticks[i].snapshot).phase, "complete")
      << "published before the last report";
}

struct first_stage_case {
  const char *name;
  bool refused;  // no listener at all; else probes whose connection closes after 3 bytes
};

class FirstStageFailure : public library_test,
                          public ::testing::WithParamInterface<first_stage_case> {};

TEST_P(FirstStageFailure, RunsNeitherThroughputStage) {
  int port = 0;
  unique_fd refusing;
  fake_server *server = nullptr;
  if (GetParam().refused) {
    refusing = bind_refusing_port(address_family::ipv4, &port);
  } else {
    server_script script;
    script.ping = ping_behaviour::close_early;
    server = &serve(script);
    port = server->port();
  }
  record_ticks();
  EXPECT_EQ(tarvik_run_all("127.0.0.1", port, 300), -1);
  EXPECT_EQ(tarvik_last_error(), GetParam().refused
                                     ? "Connect failed to 127.0.0.1:" + std::to_string(port)
                                     : std::string("Ping timeout"));
  const snapshot now = current_snapshot();
  EXPECT_EQ(now.phase, "error");
  EXPECT_EQ(now.download_mbps, 0.0);
  EXPECT_EQ(now.duration_ms, 300);
  EXPECT_TRUE(recorded_ticks().empty());
  if (server != nullptr) {
    ASSERT_TRUE(server->wait_for_connections(1, 2000ms));
    EXPECT_FALSE(server->wait_for_connections(2, 100ms));
    EXPECT_EQ(requests_of(*server), "P");
  }
}

const first_stage_case first_stage_cases[] = {{"refused", true}, {"probe_cut_short", false}};

INSTANTIATE_TEST_SUITE_P(Servers, FirstStageFailure, ::testing::ValuesIn(first_stage_cases),
                         named_case());

TEST_F(RunAll, CancelDuringDownloadStopsTheRunAndTheFlagStaysSet) {
  server_script script;
  script.on_request = [](const request_seen &seen) {
    if (seen.request == 'D') tarvik_cancel();  // from the server's thread, mid-stage
  };
  fake_server &server = serve(script);
  record_ticks();
  EXPECT_EQ(tarvik_run_all(server.host(), server.port(), 1000), -1);
  EXPECT_STREQ(tarvik_last_error(), "Cancelled by user");
  const snapshot now = current_snapshot();
  EXPECT_EQ(now.phase, "error");
  EXPECT_GT(now.ping_ms, 0.0);
  EXPECT_EQ(now.download_mbps, 0.0);
  ASSERT_TRUE(server.wait_for_connections(11, 2000ms));
  EXPECT_EQ(requests_of(server), "PPPPPPPPPPD") << "the upload stage never starts";
  for (const auto &tick : recorded_ticks()) EXPECT_NE(tick.phase, "complete");

  // A cancelled run leaves the flag set, and a single test does not clear it as a new full run
  // does. This ping therefore fails before it connects, and the server sees no twelfth connection.
  EXPECT_EQ(tarvik_ping(server.host(), server.port(), 1), -1.0);
  EXPECT_STREQ(tarvik_last_error(), "Cancelled by user");
  EXPECT_FALSE(server.wait_for_connections(12, 100ms));
}

// In the second case all twelve connections have been made and every stage has succeeded, yet the
// cancel still makes the run fail.
struct between_stages_case {
  const char *name;
  const char *closing_stage;  // the stage whose closing report cancels
  const char *requests;       // what reaches the server
};

class CancelBetweenStages : public library_test,
                            public ::testing::WithParamInterface<between_stages_case> {};

// The closing report of a stage runs on the calling thread after the stage succeeded:
// a cancel from there fails the run with no message of its own.
TEST_P(CancelBetweenStages, FailsTheRunWithAnEmptyMessage) {
  const between_stages_case &c = GetParam();
  fake_server &server = serve();
  record_ticks();
  const std::thread::id caller = std::this_thread::get_id();
  set_tick_hook([caller, &c](const tick_record &tick) {
    if (tick.thread == caller && tick.phase == c.closing_stage && tick.percent == 100)
      tarvik_cancel();
  });
  EXPECT_EQ(tarvik_run_all(server.host(), server.port(), 200), -1);
  EXPECT_STREQ(tarvik_last_error(), "");
  const snapshot now = current_snapshot();
  EXPECT_EQ(now.phase, "error");
  const auto ticks = recorded_ticks();
  ASSERT_FALSE(ticks.empty());
  EXPECT_EQ(ticks.back().phase, c.closing_stage);
  EXPECT_EQ(ticks.back().percent, 100);
  const double result = ticks.back().value;
  EXPECT_EQ(std::string(c.closing_stage) == "upload" ? now.upload_mbps : now.download_mbps, result)
      << "the stage's result is kept";
  ASSERT_TRUE(server.wait_for_connections(std::string(c.requests).size(), 2000ms));
  EXPECT_FALSE(server.wait_for_connections(std::string(c.requests).size() + 1, 100ms));
  EXPECT_EQ(requests_of(server), c.requests);
}

const between_stages_case between_stages_cases[] = {
    {"after_download", "download", "PPPPPPPPPPD"},
    {"after_upload", "upload", "PPPPPPPPPPDU"},
};

INSTANTIATE_TEST_SUITE_P(Stages, CancelBetweenStages, ::testing::ValuesIn(between_stages_cases),
                         named_case());

TEST_F(RunAll, UploadStageFailureEndsTheRunKeepingEarlierResults) {
  server_script script;
  script.upload = upload_behaviour::reset_early;
  script.upload_bytes = 65536;
  fake_server &server = serve(script);
  record_ticks();
  EXPECT_EQ(tarvik_run_all(server.host(), server.port(), 300), -1);
  EXPECT_STREQ(tarvik_last_error(), "Send failed");
  const snapshot now = current_snapshot();
  EXPECT_EQ(now.phase, "error");
  EXPECT_GT(now.ping_ms, 0.0);
  EXPECT_GT(now.download_mbps, 0.0);
  EXPECT_EQ(now.upload_mbps, 0.0);
  const auto ticks = recorded_ticks();
  EXPECT_TRUE(std::none_of(ticks.begin(), ticks.end(),
                           [](const auto &t) { return t.phase == "complete"; }));
}

}  // namespace
