// The frame of a throughput test, download and upload alike, over one table of
// directions: one connection that starts with its request byte, a stream measured for
// the requested time and closed by one report on the calling thread, a server that
// moves nothing after the request and still sees the test end on time, and a caller on
// a small stack. What each direction puts on the wire is checked by its own entry of the
// table. The cases of one direction only are in test_download.cpp and test_upload.cpp;
// time that runs out at once and servers that end early are in test_transfer_end.cpp,
// cancellation in test_transfer_cancel.cpp.
#include <pthread.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "library_fixture.h"
#include "transfer_direction.h"
#include "upload_payload.h"

using namespace tarvik_test;
using namespace std::chrono_literals;

namespace {

// What a download puts on the wire: its request byte and nothing more, and it cannot
// have counted more than the server sent over at least the measured 300 ms.
void check_download_wire(const connection_log &log, double mbps, double) {
  EXPECT_EQ(log.received_total, 1u) << "the client sends nothing after its request";
  EXPECT_LE(mbps, static_cast<double>(log.sent_total) * 8 / 1e6 / 0.3);
}

const std::vector<unsigned char> FIRST_EIGHT = {0x27, 0x5E, 0xFA, 0x95, 0x0E, 0x73, 0x81, 0x85};
const std::vector<unsigned char> LAST_EIGHT = {0x89, 0x2E, 0x1B, 0x95, 0x1C, 0xF8, 0xDA, 0x56};

// What an upload puts on the wire: the request byte, then the generated payload, each
// send starting again at byte 0, ended by a reset.
void check_upload_wire(const connection_log &log, double mbps, double elapsed) {
  EXPECT_EQ(log.end, "reset by client") << "the client ends the connection with a reset";
  ASSERT_GT(log.received.size(), 1u + UPLOAD_PAYLOAD_SIZE);
  EXPECT_EQ(log.received[0], 'U');
  const std::vector<unsigned char> stream(log.received.begin() + 1, log.received.end());
  EXPECT_EQ(std::vector<unsigned char>(stream.begin(), stream.begin() + 8), FIRST_EIGHT);
  // The first send goes into an empty buffer and is taken whole.
  EXPECT_EQ(std::vector<unsigned char>(stream.begin() + 65528, stream.begin() + 65536), LAST_EIGHT);
  EXPECT_TRUE(
      std::equal(stream.begin(), stream.begin() + UPLOAD_PAYLOAD_SIZE, upload_payload().begin()));
  EXPECT_TRUE(is_chain_of_payload_prefixes(stream));

  // The client counts what the server had acknowledged when the time ran out: all of
  // it reached the server, and what was in flight then may have arrived after it. So the
  // rate and the server's count give back a time of at least the requested length, and
  // over the whole call the server got at most one connection's buffers more than the
  // rate accounts for.
  const double payload_bytes = static_cast<double>(log.received_total - 1);
  const double implied_seconds = payload_bytes * 8 / 1e6 / mbps;
  EXPECT_GE(implied_seconds, 0.3);
  const double uncounted_at_most = payload_bytes - mbps * 1e6 / 8 * (elapsed / 1000.0);
  EXPECT_LE(uncounted_at_most, in_flight_limit_bytes());
}

struct frame_case {
  const char *name;
  const transfer_direction *way;
  server_script serving;  // streams, or reads everything (and keeps 8 MiB of it)
  void (*check_wire)(const connection_log &log, double mbps, double elapsed_ms);
  server_script idle;       // moves nothing after the request, or stops reading
  bool idle_moves_nothing;  // no byte arrives, so the rate is exactly 0
};

void PrintTo(const frame_case &c, std::ostream *out) { *out << c.name; }

server_script reading_everything() {
  server_script script;
  script.record_limit = 8u << 20;
  return script;
}

server_script silent_download() {
  server_script script;
  script.download = download_behaviour::silent;
  return script;
}

server_script upload_that_stops_being_read() {
  server_script script;
  script.upload = upload_behaviour::stop_reading;
  script.upload_bytes = 65536;
  return script;
}

class TransferFrame : public library_test, public ::testing::WithParamInterface<frame_case> {};

TEST_P(TransferFrame, StreamIsMeasuredForTheRequestedTimeAfterOneRequestByte) {
  const frame_case &c = GetParam();
  fake_server &server = serve(c.serving);
  record_ticks();
  const auto start = std::chrono::steady_clock::now();
  const double mbps = c.way->run(server.host(), server.port(), 300);
  const double elapsed = ms_since(start);
  ASSERT_GT(mbps, 0.0) << tarvik_last_error();
  EXPECT_GE(elapsed, 300.0);
  EXPECT_LT(elapsed, 1300.0);

  ASSERT_TRUE(server.wait_for_connections(1, 2000ms));
  const connection_log log = server.connections().front();
  EXPECT_EQ(log.request, c.way->request);
  c.check_wire(log, mbps, elapsed);

  const snapshot now = current_snapshot();
  EXPECT_EQ(now.phase, "complete");
  EXPECT_EQ(now.*c.way->figure, mbps);
  EXPECT_EQ(now.duration_ms, 300);
  const auto ticks = recorded_ticks();
  ASSERT_FALSE(ticks.empty());
  EXPECT_EQ(ticks.back().phase, c.way->phase);
  EXPECT_EQ(ticks.back().percent, 100);
  EXPECT_EQ(ticks.back().value, mbps);
  EXPECT_EQ(ticks.back().thread, std::this_thread::get_id());
}

// A server that sends nothing, or stops reading, is no failure: each receive or send
// gives up after 20 ms, and the test ends on time with what moved.
TEST_P(TransferFrame, ServerThatMovesNothingStillEndsOnTime) {
  const frame_case &c = GetParam();
  fake_server &server = serve(c.idle);
  record_ticks();
  const auto start = std::chrono::steady_clock::now();
  const double mbps = c.way->run(server.host(), server.port(), 300);
  const double elapsed = ms_since(start);
  ASSERT_GE(mbps, 0.0) << tarvik_last_error();
  if (c.idle_moves_nothing) {
    EXPECT_EQ(mbps, 0.0);
  }
  EXPECT_GE(elapsed, 300.0);
  EXPECT_LT(elapsed, 800.0) << "receives and sends wait at most 20 ms each";
  EXPECT_EQ(current_snapshot().phase, "complete");
  EXPECT_EQ(current_snapshot().*c.way->figure, mbps);
  const auto ticks = recorded_ticks();
  ASSERT_FALSE(ticks.empty());
  EXPECT_EQ(ticks.back().percent, 100);
  EXPECT_EQ(ticks.back().value, mbps);
  EXPECT_EQ(ticks.back().thread, std::this_thread::get_id());
}

struct small_stack_run {
  const transfer_direction *way;
  const char *host;
  int port;
  double mbps;
};

void *run_on_this_thread(void *arg) {
  auto *run = static_cast<small_stack_run *>(arg);
  run->mbps = run->way->run(run->host, run->port, 200);
  return nullptr;
}

// Hosts run tests on threads with small stacks, or on stacks of their own (fibers,
// coroutines). A 64 KiB buffer on the caller's stack overflows the first and lets the
// server's bytes overwrite memory below the second.
TEST_P(TransferFrame, RunsOnAThreadWithA64KiBStack) {
  const frame_case &c = GetParam();
  fake_server &server = serve(c.serving);
  small_stack_run run{c.way, server.host(), server.port(), -2.0};
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 64 * 1024), 0);
  pthread_t thread;
  const int created = pthread_create(&thread, &attributes, run_on_this_thread, &run);
  pthread_attr_destroy(&attributes);
  ASSERT_EQ(created, 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  EXPECT_GT(run.mbps, 0.0) << tarvik_last_error();
}

const frame_case frame_cases[] = {
    {"download", &DOWNLOAD, server_script{}, check_download_wire, silent_download(), true},
    {"upload", &UPLOAD, reading_everything(), check_upload_wire, upload_that_stops_being_read(),
     false},
};

INSTANTIATE_TEST_SUITE_P(Directions, TransferFrame, ::testing::ValuesIn(frame_cases), named_case());

}  // namespace
