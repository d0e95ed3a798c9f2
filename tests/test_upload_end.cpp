// What an upload leaves behind when it ends: nothing. Against a server that reads at a
// slow line's pace, the kernel of the client holds far more than the server has taken
// when the test is over; that queue must be thrown away with a reset, not delivered
// after the call has returned, and the figure must count only what the server had.
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "delayed_cancel.h"
#include "library_fixture.h"
#include "process_census.h"

using namespace tarvik_test;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t READ_RATE = 1000000;  // bytes a second: an 8 Mbit/s line
constexpr int RECEIVE_BUFFER = 32768;
// A segment that had left the client's kernel but was still on its way into the
// server's queue when the reset came.
constexpr double ONE_SEND = 65536;

struct ending_case {
  const char *name;
  int duration_ms;
  std::optional<std::chrono::milliseconds> cancel_after;
};

class UploadEnd : public library_test, public ::testing::WithParamInterface<ending_case> {};

TEST_P(UploadEnd, SlowServerGetsNothingAfterTheReturnAndTheFigureCountsWhatItHad) {
  const ending_case &c = GetParam();
  server_script script;
  script.upload = upload_behaviour::paced_sink;
  script.upload_read_rate = READ_RATE;
  script.receive_buffer = RECEIVE_BUFFER;
  script.record_limit = 0;
  fake_server &server = serve(script);

  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<delayed_cancel> cancel;
  if (c.cancel_after) cancel = std::make_unique<delayed_cancel>(*c.cancel_after);
  const double mbps = tarvik_upload(server.host(), server.port(), c.duration_ms);
  const auto returned = std::chrono::steady_clock::now();
  const double elapsed_s = ms_between(start, returned) / 1000.0;
  if (cancel) cancel->join();

  // Before the change that this guards, the server went on reading the client's queue
  // for seconds; the limit leaves room for that to show as a failure below, not here.
  ASSERT_TRUE(server.wait_for_connections(1, 20000ms));
  const connection_log log = server.connections().front();
  EXPECT_EQ(log.end, "reset by client");
  ASSERT_GT(log.receive_buffer_bytes, 0);
  // What the server still read after the return was already in its own kernel: what
  // its receive buffer held, and at most one send on its way into it.
  const auto after = static_cast<double>(received_after(log, returned));
  EXPECT_LE(after, log.receive_buffer_bytes + ONE_SEND)
      << "bytes reached the server after tarvik_upload returned";

  if (c.cancel_after) {
    EXPECT_EQ(mbps, -1.0);
    EXPECT_STREQ(tarvik_last_error(), "Cancelled by user");
    return;
  }
  ASSERT_GT(mbps, 0.0) << tarvik_last_error();
  // Everything counted reached the server: the count over the requested time is no
  // more than the server got in all.
  const double counted_low = mbps * 1e6 / 8 * (c.duration_ms / 1000.0);
  EXPECT_LE(counted_low, static_cast<double>(log.received_total));
  // And no more than a reader at READ_RATE can have taken by the return, with its
  // buffer full: bytes that the client's kernel only accepted are not in the figure.
  const double counted_high = mbps * 1e6 / 8 * elapsed_s;
  EXPECT_LE(counted_high, READ_RATE * elapsed_s + log.receive_buffer_bytes + ONE_SEND);
}

// While the test runs, the queue behind the window stays short: a slow server must not
// let the client's kernel gather megabytes that no one will ever send. The library's
// bound is 1 MiB, which a send may pass by at most what it brings (one payload).
TEST_F(UploadEnd, UnsentQueueStaysBoundedWhileTheServerReadsSlowly) {
  constexpr double UNSENT_LIMIT = 1 << 20;
  static std::atomic<int> client_port{0};
  static std::atomic<int> server_port{0};
  static std::atomic<long> largest_unsent{-1};
  client_port.store(0);
  largest_unsent.store(-1);
  server_script script;
  script.upload = upload_behaviour::paced_sink;
  script.upload_read_rate = READ_RATE;
  script.receive_buffer = RECEIVE_BUFFER;
  script.record_limit = 0;
  script.on_request = [](const request_seen &seen) { client_port.store(seen.client_port); };
  fake_server &server = serve(script);
  server_port.store(server.port());
  record_ticks();
  // Reports run on the progress thread while the test's socket is open.
  set_tick_hook([](const tick_record &) {
    const int fd = find_connected_socket(client_port.load(), server_port.load());
    int unsent = -1;
    if (fd >= 0 && ::ioctl(fd, SIOCOUTQNSD, &unsent) == 0 && unsent > largest_unsent.load()) {
      largest_unsent.store(unsent);
    }
  });
  ASSERT_GT(tarvik_upload(server.host(), server.port(), 1000), 0.0) << tarvik_last_error();
  ASSERT_GE(largest_unsent.load(), 0) << "no report found the socket";
  EXPECT_LE(static_cast<double>(largest_unsent.load()), UNSENT_LIMIT + ONE_SEND);
}

const ending_case ENDINGS[] = {
    {"TimeUp", 1000, std::nullopt},
    {"Cancelled", 5000, 600ms},
};
INSTANTIATE_TEST_SUITE_P(Endings, UploadEnd, ::testing::ValuesIn(ENDINGS), named_case{});

}  // namespace
