// The download test's own cases: a server that closes early ends the test normally.
// The frame it shares with the upload (the request byte, the measured time, a silent
// server, a small stack) is in test_transfer.cpp; time that runs out at once and a
// server that resets are in test_transfer_end.cpp, cancellation in
// test_transfer_cancel.cpp.
#include <string>
#include <thread>

#include "library_fixture.h"

using namespace tarvik_test;
using namespace std::chrono_literals;

namespace {

class Download : public library_test {};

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
