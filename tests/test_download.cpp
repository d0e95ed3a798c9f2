// The download test: one connection with the single request byte 'D', a rate that
// counts what arrived over the measured time, and servers that stream, go silent or
// close early. Time that runs out at once and a server that resets are in
// test_transfer_end.cpp, cancellation in test_transfer_cancel.cpp.
#include <pthread.h>

#include <string>
#include <thread>

#include "library_fixture.h"

using namespace tarvik_test;
using namespace std::chrono_literals;

namespace {

class Download : public library_test {};

struct small_stack_download {
  const char *host;
  int port;
  double mbps;
};

void *download_on_this_thread(void *arg) {
  auto *run = static_cast<small_stack_download *>(arg);
  run->mbps = tarvik_download(run->host, run->port, 200);
  return nullptr;
}

// Hosts run tests on threads with small stacks, or on stacks of their own (fibers,
// coroutines). A 64 KiB receive buffer on the caller's stack overflows the first and
// lets the server's bytes overwrite memory below the second.
TEST_F(Download, RunsOnAThreadWithA64KiBStack) {
  fake_server &server = serve();
  small_stack_download run{server.host(), server.port(), -2.0};
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 64 * 1024), 0);
  pthread_t thread;
  const int created = pthread_create(&thread, &attributes, download_on_this_thread, &run);
  pthread_attr_destroy(&attributes);
  ASSERT_EQ(created, 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  EXPECT_GT(run.mbps, 0.0) << tarvik_last_error();
}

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

}  // namespace
