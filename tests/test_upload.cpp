// The upload test: the request byte 'U' and then the generated 65536-byte payload,
// each send starting again at byte 0; servers that read everything, close or reset
// early, or stop reading. Cancellation is in test_transfer_cancel.cpp.
#include <string>
#include <thread>

#include "library_fixture.h"
#include "upload_payload.h"

using namespace tarvik_test;
using namespace std::chrono_literals;

namespace {

const std::vector<unsigned char> FIRST_EIGHT = {0x27, 0x5E, 0xFA, 0x95, 0x0E, 0x73, 0x81, 0x85};
const std::vector<unsigned char> LAST_EIGHT = {0x89, 0x2E, 0x1B, 0x95, 0x1C, 0xF8, 0xDA, 0x56};

TEST(UploadPayload, GeneratorGivesTheKnownFirstAndLastBytes) {
  const auto &payload = upload_payload();
  EXPECT_EQ(std::vector<unsigned char>(payload.begin(), payload.begin() + 8), FIRST_EIGHT);
  EXPECT_EQ(std::vector<unsigned char>(payload.end() - 8, payload.end()), LAST_EIGHT);
}

TEST(UploadPayload, PrefixChainCheckRejectsWhatIsNotOne) {
  const auto &payload = upload_payload();
  std::vector<unsigned char> chain(payload.begin(), payload.begin() + 1000);
  chain.insert(chain.end(), payload.begin(), payload.end());
  chain.insert(chain.end(), payload.begin(), payload.begin() + 7);
  EXPECT_TRUE(is_chain_of_payload_prefixes(chain));
  std::vector<unsigned char> skipped(payload.begin(), payload.begin() + 1000);
  skipped.insert(skipped.end(), payload.begin() + 1000, payload.begin() + 1100);
  skipped.insert(skipped.end(), payload.begin() + 5, payload.begin() + 50);  // resumes mid-block
  EXPECT_FALSE(is_chain_of_payload_prefixes(skipped));
  std::vector<unsigned char> shifted(payload.begin() + 1, payload.begin() + 100);
  EXPECT_FALSE(is_chain_of_payload_prefixes(shifted));
}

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
  EXPECT_EQ(log.end, "eof") << "the client ends the connection";
  ASSERT_GT(log.received.size(), 1u + UPLOAD_PAYLOAD_SIZE);
  EXPECT_EQ(log.received[0], 'U');
  const std::vector<unsigned char> stream(log.received.begin() + 1, log.received.end());
  EXPECT_EQ(std::vector<unsigned char>(stream.begin(), stream.begin() + 8), FIRST_EIGHT);
  // The first send goes into an empty buffer and is taken whole.
  EXPECT_EQ(std::vector<unsigned char>(stream.begin() + 65528, stream.begin() + 65536), LAST_EIGHT);
  EXPECT_TRUE(std::equal(stream.begin(), stream.begin() + UPLOAD_PAYLOAD_SIZE, upload_payload().begin()));
  EXPECT_TRUE(is_chain_of_payload_prefixes(stream));

  // The client counts what the server had acknowledged when the time ran out: all of
  // it reached the server, and what was still in flight then arrived after it. So the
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

TEST_F(Upload, TimeThatRunsOutAtOnceStillSucceeds) {
  fake_server &server = serve();
  record_ticks();
  const double mbps = tarvik_upload(server.host(), server.port(), 1);
  ASSERT_GE(mbps, 0.0) << tarvik_last_error();
  EXPECT_EQ(current_snapshot().phase, "complete");
  const auto ticks = recorded_ticks();
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(ticks[0].phase, "upload");
  EXPECT_EQ(ticks[0].value, mbps);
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

struct early_end_case {
  const char *name;
  upload_behaviour server;
};

class UploadEarlyEnd : public library_test, public ::testing::WithParamInterface<early_end_case> {};

TEST_P(UploadEarlyEnd, FailsWithSendFailedAndKeepsTheEarlierResult) {
  server_script script;
  script.upload = GetParam().server;
  script.upload_bytes = 256u << 10;
  script.upload_good_first = 1;
  fake_server &server = serve(script);
  const double earlier = tarvik_upload(server.host(), server.port(), 100);
  ASSERT_GT(earlier, 0.0) << tarvik_last_error();

  record_ticks();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tarvik_upload(server.host(), server.port(), 5000), -1.0);
  EXPECT_LT(ms_since(start), 2000.0);
  EXPECT_STREQ(tarvik_last_error(), "Send failed");
  const snapshot now = current_snapshot();
  EXPECT_EQ(now.phase, "error");
  EXPECT_EQ(now.upload_mbps, earlier);
  for (const auto &tick : recorded_ticks()) {
    EXPECT_NE(tick.thread, std::this_thread::get_id()) << "a failed test makes no closing report";
  }
}

const early_end_case early_end_cases[] = {
    {"close", upload_behaviour::close_early},
    {"reset", upload_behaviour::reset_early},
};

INSTANTIATE_TEST_SUITE_P(Servers, UploadEarlyEnd, ::testing::ValuesIn(early_end_cases),
                         named_case());

}  // namespace
