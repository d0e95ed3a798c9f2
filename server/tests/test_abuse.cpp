// Clients that stay within the protocol's bytes but not within its manners: a probe
// client that keeps sending after the reply, streams that never move, and a worker
// loaded with streams while someone probes it.
#include <poll.h>
#include <sys/socket.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "test_support.h"

namespace tarvik::server::testing {
namespace {

using clock_type = std::chrono::steady_clock;

// One complete probe on a fresh connection; its time in ms, or -1 if it failed.
double probe_ms(int port) {
  const auto start = clock_type::now();
  unique_fd client = connect_loopback(port);
  if (!client || !send_text(client.get(), std::string("P12345678", 9))) {
    return -1.0;
  }
  const auto reply = recv_exact(client.get(), 8);
  return reply.size() == 8 ? ms_since(start) : -1.0;
}

TEST(Abuse, ProbeClientThatKeepsSendingIsClosedAtOnceAndOwnsNoWorker) {
  // One worker, and a request time-out far longer than the test: only the bytes after
  // the request can end the connection here.
  limits limit;
  limit.request_timeout_ms = 60000;
  running_server server(limit, true, 1);
  ASSERT_TRUE(server.started) << server.error;
  unique_fd blaster = connect_loopback(server.port());
  ASSERT_TRUE(send_text(blaster.get(), "P12345678"));
  ASSERT_EQ(recv_exact(blaster.get(), 8).size(), 8u);

  std::atomic<bool> closed_by_server{false};
  std::thread blast([&] {
    const std::vector<unsigned char> junk(512, 'x');
    const auto start = clock_type::now();
    while (ms_since(start) < 3000) {
      if (::send(blaster.get(), junk.data(), junk.size(), MSG_NOSIGNAL) < 0) {
        closed_by_server = true;
        return;
      }
    }
  });
  // Meanwhile the one worker goes on serving others.
  std::vector<double> probes;
  for (int i = 0; i < 20; ++i) {
    probes.push_back(probe_ms(server.port()));
  }
  blast.join();
  EXPECT_TRUE(closed_by_server.load()) << "the server kept reading what the probe client sent";
  for (const double ms : probes) {
    EXPECT_GE(ms, 0.0);
    EXPECT_LT(ms, 1000.0);
  }
  const auto excess =
      server.records.wait_for([](auto &r) { return r.end == end_kind::excess; }, 1, 3000);
  ASSERT_EQ(excess.size(), 1u);
  EXPECT_EQ(excess[0].exchange, exchange_kind::probe);
  EXPECT_EQ(excess[0].bytes, 8u);
  EXPECT_LT(excess[0].duration_ms, 1000.0);
}

// The most bytes queued for sending (sent but not acknowledged, or not sent) on an
// established TCP socket whose local port is `port`: the server's end of a connection.
long largest_send_queue(int port) {
  long largest = -1;
  for (const tcp_socket_entry &entry : tcp_sockets_on_port(port)) {
    if (entry.state == TCP_STATE_ESTABLISHED) {
      largest = std::max(largest, entry.send_queue);
    }
  }
  return largest;
}

struct stall_case {
  const char *name;
  const char *request;
  bool splice;
};

void PrintTo(const stall_case &c, std::ostream *out) { *out << c.name; }

class Stall : public ::testing::TestWithParam<stall_case> {};

TEST_P(Stall, StreamThatMovesNothingIsClosedLongBeforeTheStreamLimit) {
  limits limit;
  limit.stall_timeout_ms = 300;
  running_server server(limit, GetParam().splice);
  ASSERT_TRUE(server.started) << server.error;
  // A download that is never read, or an upload that never sends a byte.
  unique_fd client = connect_loopback(server.port());
  ASSERT_TRUE(send_text(client.get(), GetParam().request));
  const auto ended =
      server.records.wait_for([](auto &r) { return r.end == end_kind::stalled; }, 1, 5000);
  ASSERT_EQ(ended.size(), 1u) << "a stream that moves nothing is held until the stream limit";
  EXPECT_EQ(ended[0].exchange, exchange_of_request(GetParam().request[0]));
  EXPECT_GE(ended[0].duration_ms, 250.0);
  EXPECT_LT(ended[0].duration_ms, 3000.0);
  EXPECT_TRUE(eventually([&] { return server.srv->open_connections() == 0; }, 3000));
  EXPECT_GE(probe_ms(server.port()), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Streams, Stall,
                         ::testing::Values(stall_case{"download_splice", "D", true},
                                           stall_case{"download_plain", "D", false},
                                           stall_case{"upload_splice", "U", true},
                                           stall_case{"upload_plain", "U", false}),
                         [](const auto &p) { return p.param.name; });

// A client on a 64 kbit/s line: it takes 1 KiB every 125 ms (8 kB/s) of a download,
// or sends as much of an upload, for several stall checks.
class SlowLine : public ::testing::TestWithParam<char> {};

TEST_P(SlowLine, StreamAtTheSlowestLineServedIsKept) {
  limits limit;
  limit.stall_timeout_ms = 1000;
  running_server server(limit);
  ASSERT_TRUE(server.started) << server.error;
  // A small receive buffer: the download's socket on the server is full after the
  // first moment, so only what is read moves on. (With a large one the client's
  // kernel frees, and opens its window, only in pieces of many kilobytes, which at
  // this rate come seconds apart: the acknowledgements of a slow line's client, whose
  // buffer the line keeps empty, come steadily.)
  unique_fd client = connect_like_a_link(server.port(), {1448, 4096});
  ASSERT_TRUE(client);
  const char request[] = {GetParam(), 0};
  ASSERT_TRUE(send_text(client.get(), request));
  std::vector<unsigned char> piece(1024, 0x33);
  const auto start = clock_type::now();
  bool served = true;
  for (int i = 1; served && ms_since(start) < 4000; ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(125 * i));
    if (GetParam() == 'D') {
      served = recv_exact(client.get(), piece.size()).size() == piece.size();
    } else {
      served = send_all(client.get(), piece);
    }
  }
  EXPECT_TRUE(served) << "the stream was closed after " << ms_since(start) << " ms";
  EXPECT_TRUE(server.records.all().empty()) << end_word(server.records.all().front().end);
}

INSTANTIATE_TEST_SUITE_P(Streams, SlowLine, ::testing::Values('D', 'U'),
                         [](const auto &p) { return p.param == 'D' ? "download" : "upload"; });

TEST(Abuse, StreamThatKeepsMovingIsNotTakenForStalled) {
  // Flat out, and paced at the lowest cap, the slowest a server moves a stream.
  for (const double cap : {0.0, MIN_RATE_CAP_MBPS}) {
    SCOPED_TRACE(cap);
    limits limit;
    limit.stall_timeout_ms = 300;
    limit.rate_cap_mbps = cap;
    running_server server(limit);
    ASSERT_TRUE(server.started) << server.error;
    unique_fd client = connect_loopback(server.port());
    ASSERT_TRUE(send_text(client.get(), "D"));
    // Several stall periods of reading: the stream stays open.
    std::uint64_t received = 0;
    EXPECT_EQ(wait_for_close(client.get(), 1200, &received), close_kind::still_open);
    EXPECT_GT(received, 0u);
    EXPECT_TRUE(server.records.all().empty());
  }
}

TEST(Abuse, DownloadThatIsNeverReadHoldsABoundedSendQueue) {
  limits limit;
  limit.stall_timeout_ms = 30000;  // the queue is read long before any reset
  running_server server(limit);
  ASSERT_TRUE(server.started) << server.error;
  unique_fd client = connect_loopback(server.port());
  ASSERT_TRUE(send_text(client.get(), "D"));
  // Long enough for the kernel to grow the send buffer as far as it will.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // /proc/net/tcp is read in pieces while other sockets come and go, so one reading can
  // miss a line; a few readings cannot all miss it.
  long queued = -1;
  for (int reading = 0; reading < 20 && queued < 0; ++reading) {
    queued = largest_send_queue(server.port());
  }
  EXPECT_GT(queued, 0);
  EXPECT_LE(queued, 3L << 19) << "a stalled download holds a full send buffer";
}

// Reads downloads as fast as it can, spread over a few threads, until told to stop.
class download_readers {
 public:
  download_readers(int port, int streams, int threads) {
    for (int t = 0; t < threads; ++t) {
      std::vector<unique_fd> mine;
      for (int i = t; i < streams; i += threads) {
        unique_fd fd = connect_loopback(port);
        if (fd && send_text(fd.get(), "D")) {
          mine.push_back(std::move(fd));
        }
      }
      opened_ += mine.size();
      threads_.emplace_back([this, fds = std::move(mine)]() mutable { read_all(fds); });
    }
  }
  ~download_readers() {
    stop_ = true;
    for (std::thread &t : threads_) {
      t.join();
    }
  }
  std::size_t opened() const { return opened_; }

 private:
  void read_all(std::vector<unique_fd> &fds) {
    std::vector<unsigned char> sink(1 << 18);
    std::vector<pollfd> watch;
    for (unique_fd &fd : fds) {
      watch.push_back({fd.get(), POLLIN, 0});
    }
    const auto start = clock_type::now();
    while (!stop_ && ms_since(start) < 20000) {
      if (::poll(watch.data(), watch.size(), 10) <= 0) {
        continue;
      }
      for (const pollfd &w : watch) {
        if ((w.revents & POLLIN) != 0) {
          (void)::recv(w.fd, sink.data(), sink.size(), MSG_DONTWAIT);
        }
      }
    }
  }
  std::atomic<bool> stop_{false};
  std::size_t opened_ = 0;
  std::vector<std::thread> threads_;
};

TEST(Abuse, ProbeOnAWorkerBusyWithStreamsWaitsForNoRoundOfThem) {
  running_server server(limits{}, true, 1);
  ASSERT_TRUE(server.started) << server.error;
  std::vector<double> quiet;
  for (int i = 0; i < 20; ++i) {
    quiet.push_back(probe_ms(server.port()));
  }
  download_readers readers(server.port(), 48, 4);
  ASSERT_EQ(readers.opened(), 48u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<double> loaded;
  for (int i = 0; i < 40; ++i) {
    loaded.push_back(probe_ms(server.port()));
    ASSERT_GE(loaded.back(), 0.0);
  }
  std::sort(quiet.begin(), quiet.end());
  std::sort(loaded.begin(), loaded.end());
  std::printf("probe p50: %.3f ms quiet, %.3f ms with 48 downloads on the worker (max %.3f ms)\n",
              quiet[quiet.size() / 2], loaded[loaded.size() / 2], loaded.back());
  EXPECT_LT(loaded[loaded.size() / 2], 10.0) << "a probe waits for a round of every stream";
}

}  // namespace
}  // namespace tarvik::server::testing
