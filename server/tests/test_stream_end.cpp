// However a download ends, nothing it queued outlives it: a socket closed with data
// still queued would stay behind as an orphan (FIN-WAIT-1), holding that data in
// kernel memory for as long as its client keeps its window shut, long after the
// server has freed the slot. Seen from the kernel's own table of sockets.
#include <sys/socket.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "test_support.h"

namespace tarvik::server::testing {
namespace {

constexpr int DOWNLOADS = 8;

enum class ending { client_fin, stream_limit, server_stop };

struct end_case {
  const char *name;
  ending how;
  end_kind end;
};

void PrintTo(const end_case &c, std::ostream *out) { *out << c.name; }

class StreamEnd : public ::testing::TestWithParam<end_case> {};

// The server's sockets that still hold queued data towards one of `clients`.
std::vector<tcp_socket_entry> left_queued(int port, const std::set<std::string> &clients) {
  std::vector<tcp_socket_entry> left;
  for (const tcp_socket_entry &entry : tcp_sockets_on_port(port)) {
    if (clients.count(entry.remote) > 0 && (entry.send_queue > 0 || entry.receive_queue > 0)) {
      left.push_back(entry);
    }
  }
  return left;
}

TEST_P(StreamEnd, LeavesNoQueuedDataBehind) {
  limits limit;
  // Long enough that every download has filled its socket before the limit ends it,
  // on a loaded machine too: a download ended first leaves nothing queued to look for.
  limit.max_stream_ms = GetParam().how == ending::stream_limit ? 2000 : 0;
  limit.stall_timeout_ms = 0;  // only the way under test ends the streams
  running_server server(limit);
  ASSERT_TRUE(server.started) << server.error;
  const int port = server.port();
  // Downloads whose clients never read: each fills its socket and the client's
  // window shuts. The clients stay open to the end, so that no reset of theirs
  // clears what the server left.
  std::vector<unique_fd> clients;
  std::set<std::string> client_ends;
  for (int i = 0; i < DOWNLOADS; ++i) {
    clients.push_back(connect_like_a_link(port, {1448, 65536}));
    ASSERT_TRUE(clients.back());
    ASSERT_TRUE(send_text(clients.back().get(), "D"));
    client_ends.insert(local_endpoint(clients.back().get()));
  }
  ASSERT_TRUE(eventually([&] { return left_queued(port, client_ends).size() == DOWNLOADS; }, 3000))
      << "the downloads never filled their sockets";
  switch (GetParam().how) {
    case ending::client_fin:
      for (unique_fd &c : clients) {
        ::shutdown(c.get(), SHUT_WR);
      }
      break;
    case ending::stream_limit:
      break;  // the limit ends them, and they are not read in the time they get after it
    case ending::server_stop:
      server.srv->stop();
      break;
  }
  const auto ended =
      server.records.wait_for([&](auto &r) { return r.end == GetParam().end; }, DOWNLOADS, 5000);
  ASSERT_EQ(ended.size(), static_cast<std::size_t>(DOWNLOADS));
  for (const connection_record &r : ended) {
    EXPECT_EQ(r.exchange, exchange_kind::download);
    // What the clients took: their receive buffers, not what was queued for them.
    EXPECT_GT(r.bytes, 0u);
    EXPECT_LT(r.bytes, 1u << 20);
  }
  // The reset goes out with the close; give a loaded machine a moment all the same.
  std::vector<tcp_socket_entry> left;
  EXPECT_TRUE(eventually([&] { return (left = left_queued(port, client_ends)).empty(); }, 1000))
      << left.size() << " closed downloads still hold queued data, the first "
      << left.front().send_queue << " bytes in state " << left.front().state;
}

INSTANTIATE_TEST_SUITE_P(
    Ends, StreamEnd,
    ::testing::Values(end_case{"client_fin", ending::client_fin, end_kind::done},
                      end_case{"stream_limit", ending::stream_limit, end_kind::stream_limit},
                      end_case{"server_stop", ending::server_stop, end_kind::stopped}),
    [](const auto &p) { return p.param.name; });

TEST(StreamEnd, DownloadPastItsTimeEndsWithTheEndOfStreamForAClientThatReads) {
  // The client takes an end of stream as the end of its measurement, a reset as a
  // failure: a client that reads gets everything, then the end of stream.
  limits limit;
  limit.max_stream_ms = 300;
  running_server server(limit);
  ASSERT_TRUE(server.started) << server.error;
  unique_fd client = connect_loopback(server.port());
  ASSERT_TRUE(send_text(client.get(), "D"));
  std::uint64_t received = 0;
  EXPECT_EQ(wait_for_close(client.get(), 5000, &received), close_kind::end_of_stream);
  client.reset();
  const auto ended =
      server.records.wait_for([](auto &r) { return r.end == end_kind::stream_limit; }, 1, 3000);
  ASSERT_EQ(ended.size(), 1u);
  // Everything written was taken: the log counts what the client acknowledged.
  EXPECT_EQ(ended[0].bytes, received);
  EXPECT_LT(ended[0].duration_ms, 1000.0)
      << "the server waited out its drain instead of seeing the close";
}

}  // namespace
}  // namespace tarvik::server::testing
