// A capped stream's socket buffer follows its cap: a capped server's kernel takes in
// (upload) or holds (download) about a twentieth of a second of the cap beyond the
// round trip, as a real line of that rate would, not a whole autotuned buffer that keeps
// moving long after the client stopped. Uncapped streams keep autotuning.
#include <sys/socket.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "capped_buffers.h"
#include "test_support.h"

namespace tarvik::server::testing {
namespace {

using clock_type = std::chrono::steady_clock;

int buffer_of(int fd, int option) {
  int bytes = -1;
  socklen_t length = sizeof bytes;
  (void)::getsockopt(fd, SOL_SOCKET, option, &bytes, &length);
  return bytes;
}

struct buffer_case {
  const char *name;
  double cap_mbps;
  // false: the kernel's buffer is left as it was
  bool receive_sized;
  bool send_sized;
};

TEST(CappedBuffers, CappedStreamsGetTheirBufferTimeOfTheCapAndOthersKeepAutotuning) {
  // The limits of what a program may set, as a stock kernel has them.
  constexpr std::uint64_t LARGEST = 212992;
  // 50 Mbit/s: 312,500 bytes, more than a receive buffer starts with (tcp_rmem's
  // middle value, 128 KiB), less than may be set.
  const buffer_case cases[] = {{"uncapped", 0.0, false, false},
                               {"lowest_cap", MIN_RATE_CAP_MBPS, true, true},
                               {"5_mbps", 5.0, true, true},
                               {"above_the_starting_receive_buffer", 50.0, false, true},
                               {"past_what_may_be_set", 100.0, false, false}};
  for (const buffer_case &c : cases) {
    SCOPED_TRACE(c.name);
    const capped_buffers buffers(c.cap_mbps, LARGEST, LARGEST);
    for (const int option : {SO_RCVBUF, SO_SNDBUF}) {
      unique_fd client;
      unique_fd server = accepted_loopback_pair(&client);
      ASSERT_TRUE(server);
      const int before = buffer_of(server.get(), option);
      (option == SO_RCVBUF ? buffers.size_upload(server.get()) : buffers.size_download(server.get()));
      const int after = buffer_of(server.get(), option);
      if (!(option == SO_RCVBUF ? c.receive_sized : c.send_sized)) {
        EXPECT_EQ(after, before);
        continue;
      }
      // The buffer time of the cap, the loopback's round trip being next to nothing,
      // but never less than the smallest buffer.
      const double expected = std::max(c.cap_mbps * 1e6 / 8.0 * static_cast<double>(capped_buffers::BUFFER_TIME) /
                                           static_cast<double>(NS_PER_S),
                                       static_cast<double>(capped_buffers::SMALLEST_BUFFER));
      EXPECT_GE(after, expected * 0.95);
      EXPECT_LE(after, expected * 1.2);
    }
  }
}

class CappedQueue : public ::testing::TestWithParam<char> {};

TEST_P(CappedQueue, HoldsLittleMoreThanItsBufferTimeOfTheCapInTheKernel) {
  // 1 Mbit/s: 12,500 bytes in a tenth of a second. Without sizing, an upload's
  // receive buffer takes in a second of it and more, and a download whose client
  // reads nothing piles up what the pacer writes.
  limits limit;
  limit.rate_cap_mbps = 1.0;
  running_server server(limit);
  ASSERT_TRUE(server.started) << server.error;
  const bool download = GetParam() == 'D';
  // Loopback's own segments: the server must offer small ones itself, or a window of
  // its small buffer would hold less than one and the stream crawl far below its cap.
  unique_fd client = connect_like_a_link(server.port(), {0, download ? 8192 : 0});
  ASSERT_TRUE(client);
  const int big = 1 << 20;
  ::setsockopt(client.get(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  const char request[] = {GetParam(), 0};
  ASSERT_TRUE(send_text(client.get(), request));
  const auto start = clock_type::now();
  // An upload's client offers far more than the cap, at its own pace: reading the
  // host's socket table may take a quarter of a second when other tests leave a
  // hundred thousand closed connections behind, and must not slow the client down.
  std::thread uploader;
  if (!download) {
    uploader = std::thread([&] {
      const std::vector<unsigned char> block(16384, 0x44);
      while (ms_since(start) < 3000) {
        (void)::send(client.get(), block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  // The first moments go by: the first window was granted before the stream began.
  long largest = 0;
  int readings = 0;
  while (ms_since(start) < 3000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (ms_since(start) < 1000) {
      continue;
    }
    for (const tcp_socket_entry &entry : tcp_sockets_on_port(server.port())) {
      if (entry.state == TCP_STATE_ESTABLISHED) {
        largest = std::max(largest, download ? entry.send_queue : entry.receive_queue);
        ++readings;
      }
    }
  }
  if (uploader.joinable()) {
    uploader.join();
  }
  ASSERT_GT(readings, 0);
  EXPECT_GT(largest, 0);
  EXPECT_LE(largest, 25000) << "the kernel holds more than a fifth of a second of the cap";
  if (!download) {
    // The upload still moved at the cap: a generous floor, far above the crawl of a
    // window smaller than one segment.
    const int port = local_port(client.get());
    const linger abort_on_close{1, 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    client.reset();
    const std::string suffix = ":" + std::to_string(port);
    const auto uploads = server.records.wait_for([&](auto &r) { return r.client.ends_with(suffix); }, 1, 3000);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_GE(static_cast<double>(uploads[0].bytes), 0.7 * 125000.0 * 3.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, CappedQueue, ::testing::Values('D', 'U'),
                         [](const auto &p) { return p.param == 'D' ? "download" : "upload"; });

}  // namespace
}  // namespace tarvik::server::testing
