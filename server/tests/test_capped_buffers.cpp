// A capped stream's socket buffer follows its cap: a capped server's kernel takes in
// (upload) or holds (download) a few hundredths of a second of the cap beyond the
// round trip, as a real line of that rate would, not a whole autotuned buffer that
// keeps moving long after the client stopped. An upload's buffer has its size from the
// handshake on, so that the first window the client is offered fits it and the stream
// starts at its cap. Uncapped streams keep autotuning.
#include <netinet/in.h>
#include <linux/tcp.h>  // the tcp_info of the kernel, with the peer window
#include <poll.h>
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

tcp_info info_of(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  (void)::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length);
  return info;
}

// The server's end of a loopback connection accepted from a listening socket that
// `buffers` sized as a capped server sizes its own (non-blocking, as the server's
// sockets are); the client's end goes to *client. Invalid if anything failed.
unique_fd accepted_through(const capped_buffers &buffers, unique_fd *client) {
  return accepted_loopback_pair(client, 0,
                                [&buffers](int listener) { buffers.size_listener(listener); });
}

struct buffer_case {
  const char *name;
  double cap_mbps;
  // false: the kernel's buffer is left as it was
  bool receive_sized;
  bool send_sized;
};

TEST(CappedBuffers, CappedStreamsGetTheirBufferTimeOfTheCapAndOthersKeepAutotuning) {
  // The limits of what a program may set, and the receive buffer a socket starts with
  // (tcp_rmem's middle value), as a stock kernel has them.
  constexpr std::uint64_t LARGEST = 212992;
  constexpr std::uint64_t STARTING = 131072;
  // 60 Mbit/s: 150,000 bytes in the receive buffer time, more than a receive buffer
  // starts with; 375,000 in the send buffer time, less than may be set.
  const buffer_case cases[] = {{"uncapped", 0.0, false, false},
                               {"lowest_cap", MIN_RATE_CAP_MBPS, true, true},
                               {"5_mbps", 5.0, true, true},
                               {"above_the_starting_receive_buffer", 60.0, false, true},
                               {"past_what_may_be_set", 100.0, false, false}};
  for (const buffer_case &c : cases) {
    SCOPED_TRACE(c.name);
    const capped_buffers buffers(c.cap_mbps, LARGEST, LARGEST, STARTING);
    EXPECT_EQ(buffers.sizes_receive(), c.receive_sized);
    // What a connection's receive buffer is when nothing is sized: the kernel's own
    // start.
    unique_fd plain_client;
    const unique_fd plain = accepted_through(capped_buffers{}, &plain_client);
    unique_fd client;
    const unique_fd server = accepted_through(buffers, &client);
    ASSERT_TRUE(plain);
    ASSERT_TRUE(server);
    // A download's buffer is set at its start, from what it was at the handshake (which
    // the segment size the listener offers already changed); an upload's is set at the
    // handshake and only grows at its start, the loopback's round trip being next to
    // nothing, by next to nothing.
    const int send_before = buffer_of(server.get(), SO_SNDBUF);
    buffers.size_upload(server.get());
    buffers.size_download(server.get());
    // Never less than the smallest buffer.
    const auto of_the_cap = [&](time_ns time) {
      return std::max(
          c.cap_mbps * 1e6 / 8.0 * static_cast<double>(time) / static_cast<double>(NS_PER_S),
          static_cast<double>(capped_buffers::SMALLEST_BUFFER));
    };
    const struct {
      int option;
      bool sized;
      int unsized;
      double expected;
    } sides[] = {
        {SO_RCVBUF, c.receive_sized, buffer_of(plain.get(), SO_RCVBUF),
         of_the_cap(capped_buffers::RECEIVE_BUFFER_TIME)},
        {SO_SNDBUF, c.send_sized, send_before, of_the_cap(capped_buffers::SEND_BUFFER_TIME)}};
    for (const auto &side : sides) {
      SCOPED_TRACE(side.option == SO_RCVBUF ? "receive" : "send");
      const int after = buffer_of(server.get(), side.option);
      if (!side.sized) {
        EXPECT_EQ(after, side.unsized);
        continue;
      }
      EXPECT_GE(after, side.expected * 0.95);
      EXPECT_LE(after, side.expected * 1.2);
    }
  }
}

TEST(CappedBuffers, FirstWindowOfACappedServerFitsTheBufferOfItsUploads) {
  // The window a client is offered at the handshake is all it may send before the
  // server reads. Made from a larger buffer than the stream then has, it arrives
  // into a buffer it overfills, and the kernel drops what comes after it.
  for (const double cap : {1.0, 10.0}) {
    SCOPED_TRACE(cap);
    const capped_buffers buffers = capped_buffers::for_this_host(cap);
    ASSERT_TRUE(buffers.sizes_receive())
        << "the cap's buffer is not smaller than the one this host starts with";
    limits limit;
    limit.rate_cap_mbps = cap;
    running_server server(limit);
    ASSERT_TRUE(server.started) << server.error;
    unique_fd client = connect_loopback(server.port());
    ASSERT_TRUE(client);
    const tcp_info info = info_of(client.get());
    EXPECT_GT(info.tcpi_snd_wnd, 0u);
    EXPECT_LE(info.tcpi_snd_wnd, buffers.receive_buffer(0))
        << "the first window is larger than the buffer that takes it in";
    // The server offers Ethernet's segments, so that the small window holds several.
    EXPECT_LE(info.tcpi_snd_mss, static_cast<std::uint32_t>(capped_buffers::SEGMENT_BYTES));
  }
}

TEST(CappedBuffers, UploadToACappedServerMovesAtTheCapFromItsStartOn) {
  // A client that writes as fast as its kernel takes it, as the library's upload does.
  // A first window dropped by the server's kernel is sent again only after the
  // client's retransmission time-out, 200 ms at least, with nothing moving meanwhile;
  // a stream that starts well is acknowledged at the cap from its first window on.
  // Several uploads, as such a loss happens in some of them only.
  constexpr double CAP_MBPS = 10.0;
  constexpr double CAP_BYTES_PER_MS = CAP_MBPS * 1e6 / 8.0 / 1000.0;
  constexpr int UPLOADS = 5;
  constexpr double FIRST_MS = 180.0;
  limits limit;
  limit.rate_cap_mbps = CAP_MBPS;
  running_server server(limit);
  ASSERT_TRUE(server.started) << server.error;
  const std::vector<unsigned char> block(65536, 0x55);
  for (int upload = 0; upload < UPLOADS; ++upload) {
    SCOPED_TRACE(upload);
    unique_fd client = connect_loopback(server.port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(send_text(client.get(), "U"));
    const auto start = clock_type::now();
    // Bounded by the time alone: each wait is at most 5 ms.
    while (ms_since(start) < FIRST_MS) {
      (void)::send(client.get(), block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      pollfd writable{client.get(), POLLOUT, 0};
      (void)::poll(&writable, 1, 5);
    }
    const double elapsed_ms = ms_since(start);
    const tcp_info info = info_of(client.get());
    // Half the cap: far below a stream at its cap (which the first window alone puts a
    // little ahead of it), far above one that waited for a retransmission.
    EXPECT_GE(static_cast<double>(info.tcpi_bytes_acked), 0.5 * CAP_BYTES_PER_MS * elapsed_ms)
        << "acknowledged in " << elapsed_ms
        << " ms; segments sent again: " << info.tcpi_total_retrans;
    const linger abort_on_close{1, 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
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
    const auto uploads =
        server.records.wait_for([&](auto &r) { return r.client.ends_with(suffix); }, 1, 3000);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_GE(static_cast<double>(uploads[0].bytes), 0.7 * 125000.0 * 3.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, CappedQueue, ::testing::Values('D', 'U'),
                         [](const auto &p) { return p.param == 'D' ? "download" : "upload"; });

}  // namespace
}  // namespace tarvik::server::testing
