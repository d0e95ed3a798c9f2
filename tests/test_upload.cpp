// The upload test: the request byte 'U' and then the generated 65536-byte payload,
// each send starting again at byte 0; servers that read everything, stall or stop
// reading. Time that runs out at once and servers that close or reset early are in
// test_transfer_end.cpp, cancellation in test_transfer_cancel.cpp.
#include <string>
#include <thread>

#include "library_fixture.h"
#include "upload_payload.h"

using namespace tarvik_test;
using namespace std::chrono_literals;

namespace {

const std::vector<unsigned char> FIRST_EIGHT = {0x27, 0x5E, 0xFA, 0x95, 0x0E, 0x73, 0x81, 0x85};
const std::vector<unsigned char> LAST_EIGHT = {0x89, 0x2E, 0x1B, 0x95, 0x1C, 0xF8, 0xDA, 0x56};

class Upload : public library_test {};

TEST_F(Upload, StreamIsTheRequestByteThenPayloadPrefixesFromByteZero) {
  server_script script;
  script.record_limit = 8u << 20;
  fake_server &server = serve(script);
  record_ticks();
  const auto start = std::chrono::steady_clock::now();
  const double mbps = tarvik_upload(server.host(), server.port(), 300);
  const double elapsed = ms_since(start);
  ASSERT_GT(mbps, 0.0) << tarvik_last_error();
  EXPECT_GE(elapsed, 300.0);
  EXPECT_LT(elapsed, 1300.0);

  ASSERT_TRUE(server.wait_for_connections(1, 2000ms));
  const connection_log log = server.connections().front();
  EXPECT_EQ(log.end, "reset by client") << "the client ends the connection with a reset";
  ASSERT_GT(log.received.size(), 1u + UPLOAD_PAYLOAD_SIZE);
  EXPECT_EQ(log.received[0], 'U');
  const std::vector<unsigned char> stream(log.received.begin() + 1, log.received.end());
  EXPECT_EQ(std::vector<unsigned char>(stream.begin(), stream.begin() + 8), FIRST_EIGHT);
  // The first send goes into an empty buffer and is taken whole.
  EXPECT_EQ(std::vector<unsigned char>(stream.begin() + 65528, stream.begin() + 65536), LAST_EIGHT);
  EXPECT_TRUE(std::equal(stream.begin(), stream.begin() + UPLOAD_PAYLOAD_SIZE, upload_payload().begin()));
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

  const snapshot now = current_snapshot();
  EXPECT_EQ(now.phase, "complete");
  EXPECT_EQ(now.upload_mbps, mbps);
  EXPECT_EQ(now.duration_ms, 300);
  const auto ticks = recorded_ticks();
  ASSERT_FALSE(ticks.empty());
  EXPECT_EQ(ticks.back().phase, "upload");
  EXPECT_EQ(ticks.back().percent, 100);
  EXPECT_EQ(ticks.back().value, mbps);
  EXPECT_EQ(ticks.back().thread, std::this_thread::get_id());
}

// A server that stalls now and then lets the client's buffers fill, so that sends are
// cut short; the next send must start again at payload byte 0, never go on where the
// kernel stopped taking.
TEST_F(Upload, SendCutShortIsFollowedByThePayloadFromByteZero) {
  server_script script;
  script.upload = upload_behaviour::stalling_sink;
  script.record_limit = 8u << 20;
  fake_server &server = serve(script);
  const double mbps = tarvik_upload(server.host(), server.port(), 300);
  ASSERT_GT(mbps, 0.0) << tarvik_last_error();
  ASSERT_TRUE(server.wait_for_connections(1, 5000ms));
  const connection_log log = server.connections().front();
  const std::vector<unsigned char> stream(log.received.begin() + 1, log.received.end());

  // Somewhere the stream stops being whole payload blocks: a send was cut short there.
  const auto &payload = upload_payload();
  std::size_t first_cut = 0;
  while (first_cut < stream.size() && stream[first_cut] == payload[first_cut % UPLOAD_PAYLOAD_SIZE]) {
    ++first_cut;
  }
  ASSERT_LT(first_cut, stream.size()) << "no send was cut short, so this case proves nothing";
  EXPECT_TRUE(is_chain_of_payload_prefixes(stream));
}

TEST_F(Upload, SecondUploadSendsTheSameBytes) {
  server_script script;
  script.record_limit = 1u + UPLOAD_PAYLOAD_SIZE;
  fake_server &server = serve(script);
  ASSERT_GT(tarvik_upload(server.host(), server.port(), 100), 0.0) << tarvik_last_error();
  ASSERT_GT(tarvik_upload(server.host(), server.port(), 100), 0.0) << tarvik_last_error();
  ASSERT_TRUE(server.wait_for_connections(2, 2000ms));
  const auto logs = server.connections();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].received, logs[1].received);
  EXPECT_TRUE(std::equal(logs[1].received.begin() + 1, logs[1].received.end(), upload_payload().begin()));
}

// A server that stops reading is no failure: each send gives up after 20 ms, and the
// test ends on time with what the kernel took.
TEST_F(Upload, ServerThatStopsReadingStillEndsOnTime) {
  server_script script;
  script.upload = upload_behaviour::stop_reading;
  script.upload_bytes = 65536;
  fake_server &server = serve(script);
  const auto start = std::chrono::steady_clock::now();
  const double mbps = tarvik_upload(server.host(), server.port(), 300);
  const double elapsed = ms_since(start);
  ASSERT_GE(mbps, 0.0) << tarvik_last_error();
  EXPECT_GE(elapsed, 300.0);
  EXPECT_LT(elapsed, 800.0);
  EXPECT_EQ(current_snapshot().phase, "complete");
  EXPECT_EQ(current_snapshot().upload_mbps, mbps);
}

}  // namespace
