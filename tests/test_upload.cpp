// The upload test's own cases: the generated 65536-byte payload starts again at byte 0
// after a send that was cut short, and every upload sends the same bytes. The frame it
// shares with the download (the request byte and payload on the wire, the measured
// time, a server that stops reading, a small stack) is in test_transfer.cpp; time that
// runs out at once and servers that close or reset early are in test_transfer_end.cpp,
// cancellation in test_transfer_cancel.cpp.
#include <string>
#include <thread>

#include "library_fixture.h"
#include "upload_payload.h"

using namespace tarvik_test;
using namespace std::chrono_literals;

namespace {

class Upload : public library_test {};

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
  while (first_cut < stream.size() &&
         stream[first_cut] == payload[first_cut % UPLOAD_PAYLOAD_SIZE]) {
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
  EXPECT_TRUE(
      std::equal(logs[1].received.begin() + 1, logs[1].received.end(), upload_payload().begin()));
}

}  // namespace
