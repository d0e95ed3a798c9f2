// The three exchanges over real loopback sockets, on the zero-copy and on the plain
// data path.
#include <sys/socket.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "test_support.h"

namespace tarvik::server::testing {
namespace {

const std::vector<unsigned char> STAMP = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

bool is_exchange(const connection_record &r, exchange_kind exchange) {
  return r.exchange == exchange;
}

struct ping_split {
  const char *name;
  std::vector<std::size_t> pieces;  // sizes of the sends that make the 9 bytes
};

class Exchanges : public ::testing::TestWithParam<bool> {
 protected:
  running_server server_{limits{}, GetParam()};
};

TEST_P(Exchanges, PingAnswersTheStampWhateverTheSplit) {
  ASSERT_TRUE(server_.started) << server_.error;
  const std::vector<ping_split> splits = {{"whole", {9}}, {"1+8", {1, 8}}, {"1+3+5", {1, 3, 5}}};
  std::vector<unsigned char> request(9, 'P');
  std::copy(STAMP.begin(), STAMP.end(), request.begin() + 1);
  for (const ping_split &split : splits) {
    SCOPED_TRACE(split.name);
    unique_fd client = connect_loopback(server_.port());
    ASSERT_TRUE(client);
    std::size_t at = 0;
    for (std::size_t piece : split.pieces) {
      ASSERT_TRUE(send_all(client.get(), {request.data() + at, piece}));
      at += piece;
      // Give each piece its own segment, so the server really sees it in pieces.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(recv_exact(client.get(), 8), STAMP);
    // The reply is all there is, and the server keeps the connection until we close.
    EXPECT_EQ(wait_for_close(client.get(), 100), close_kind::still_open);
  }
  const auto pings = server_.records.wait_for(
      [](auto &r) { return is_exchange(r, exchange_kind::probe); }, 3, 5000);
  ASSERT_EQ(pings.size(), 3u);
  for (const connection_record &r : pings) {
    EXPECT_EQ(r.bytes, 8u);
    EXPECT_EQ(r.end, end_kind::done);
  }
}

TEST_P(Exchanges, DownloadStreamsUntilTheClientLeaves) {
  ASSERT_TRUE(server_.started) << server_.error;
  unique_fd client = connect_loopback(server_.port());
  ASSERT_TRUE(client);
  ASSERT_TRUE(send_text(client.get(), "D"));
  // Far more than any socket buffer holds: the server must keep refilling it.
  const std::size_t want = 64u << 20;
  const auto data = recv_exact(client.get(), want);
  ASSERT_EQ(data.size(), want);
  // Incompressible: no run of identical 64-byte blocks at the start.
  EXPECT_NE(std::vector<unsigned char>(data.begin(), data.begin() + 64),
            std::vector<unsigned char>(data.begin() + 64, data.begin() + 128));
  ::shutdown(client.get(), SHUT_RDWR);
  client.reset();
  const auto downloads = server_.records.wait_for(
      [](auto &r) { return is_exchange(r, exchange_kind::download); }, 1, 5000);
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_GE(downloads[0].bytes, want);
  EXPECT_EQ(downloads[0].end, end_kind::done);
}

TEST_P(Exchanges, UploadIsReadToTheEndAndCounted) {
  ASSERT_TRUE(server_.started) << server_.error;
  unique_fd client = connect_loopback(server_.port());
  ASSERT_TRUE(client);
  const std::size_t block = 1 << 20;
  std::vector<unsigned char> payload(block, 0x5A);
  // The request byte and the first payload in one send: the server must count what
  // came with the request.
  payload[0] = 'U';
  ASSERT_TRUE(send_all(client.get(), payload));
  payload[0] = 0x5A;
  for (int i = 0; i < 31; ++i) {
    ASSERT_TRUE(send_all(client.get(), payload));
  }
  ::shutdown(client.get(), SHUT_WR);
  // The server sends nothing and closes once it has read everything.
  std::uint64_t received = 1;
  EXPECT_EQ(wait_for_close(client.get(), 5000, &received), close_kind::end_of_stream);
  EXPECT_EQ(received, 0u);
  const auto uploads = server_.records.wait_for(
      [](auto &r) { return is_exchange(r, exchange_kind::upload); }, 1, 5000);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].bytes, 32 * block - 1);
  EXPECT_EQ(uploads[0].end, end_kind::done);
}

TEST_P(Exchanges, UploadEndsNormallyWhetherItsClientClosesOrResetsIt) {
  // The library ends an upload with a reset once its time is up, so that what its
  // socket still holds is thrown away: that is as normal an end as a close. Only a
  // reset before the request was complete is the client's failure.
  ASSERT_TRUE(server_.started) << server_.error;
  struct client_end {
    const char *name;
    const char *request;
    std::size_t payload;
    bool reset;
    end_kind end;
  };
  const client_end cases[] = {{"upload_closed", "U", 1 << 20, false, end_kind::done},
                              {"upload_reset", "U", 1 << 20, true, end_kind::ended},
                              {"upload_reset_at_once", "U", 0, true, end_kind::ended},
                              {"probe_reset_half_sent", "P1234", 0, true, end_kind::reset}};
  const linger abort_on_close{1, 0};
  for (const client_end &c : cases) {
    SCOPED_TRACE(c.name);
    unique_fd client = connect_loopback(server_.port());
    ASSERT_TRUE(client);
    const int port = local_port(client.get());
    ASSERT_TRUE(send_text(client.get(), c.request));
    ASSERT_TRUE(send_all(client.get(), std::vector<unsigned char>(c.payload, 0x5A)));
    // Everything sent has arrived before the client ends: what the server counts is
    // then exactly what was sent, reset or not.
    ASSERT_TRUE(eventually([&] { return unacknowledged(client.get()) == 0; }, 3000));
    if (c.reset) {
      ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    }
    client.reset();
    const std::string suffix = ":" + std::to_string(port);
    const auto ended = server_.records.wait_for(
        [&](auto &r) { return r.client.size() > suffix.size() && r.client.ends_with(suffix); }, 1,
        5000);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].end, c.end);
    if (c.request[0] == 'U') {
      EXPECT_EQ(ended[0].exchange, exchange_kind::upload);
      EXPECT_EQ(ended[0].bytes, c.payload);
    }
  }
}

TEST_P(Exchanges, UnknownFirstByteClosesTheConnection) {
  ASSERT_TRUE(server_.started) << server_.error;
  for (const char *first : {"X", "p", "\x00", "\xff"}) {
    unique_fd client = connect_loopback(server_.port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(send_all(client.get(), {reinterpret_cast<const unsigned char *>(first), 1}));
    EXPECT_NE(wait_for_close(client.get(), 3000), close_kind::still_open);
  }
  const auto invalid =
      server_.records.wait_for([](auto &r) { return r.end == end_kind::invalid; }, 4, 5000);
  ASSERT_EQ(invalid.size(), 4u);
  EXPECT_EQ(invalid[0].exchange, exchange_kind::none);
}

TEST_P(Exchanges, ClientThatLeavesBeforeItsRequestIsLoggedAsClosed) {
  ASSERT_TRUE(server_.started) << server_.error;
  unique_fd client = connect_loopback(server_.port());
  ASSERT_TRUE(send_text(client.get(), "P\x01\x02"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  client.reset();
  const auto closed =
      server_.records.wait_for([](auto &r) { return r.end == end_kind::closed; }, 1, 5000);
  ASSERT_EQ(closed.size(), 1u);
}

TEST_P(Exchanges, ClientsThatResetRaiseNoSigpipe) {
  // This test process keeps the default SIGPIPE disposition: a signal raised by a send
  // or splice into a reset connection would end it here.
  ASSERT_TRUE(server_.started) << server_.error;
  const linger abort_on_close{1, 0};
  for (int i = 0; i < 20; ++i) {
    unique_fd client = connect_loopback(server_.port());
    ASSERT_TRUE(send_text(client.get(), i % 2 == 0 ? "D" : "P12345678"));
    if (i % 2 == 0) {
      ASSERT_EQ(recv_exact(client.get(), 65536).size(), 65536u);
    }
    ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  }
  EXPECT_EQ(server_.records.wait_for([](auto &) { return true; }, 20, 5000).size(), 20u);
  EXPECT_TRUE(eventually([&] { return server_.srv->open_connections() == 0; }, 3000));
}

TEST_P(Exchanges, RandomBytesInRandomPiecesNeverHurtTheServer) {
  ASSERT_TRUE(server_.started) << server_.error;
  std::mt19937 random(12345);
  const linger abort_on_close{1, 0};
  for (int i = 0; i < 200; ++i) {
    unique_fd client = connect_loopback(server_.port());
    ASSERT_TRUE(client);
    const int pieces = static_cast<int>(random() % 4);
    for (int k = 0; k < pieces; ++k) {
      std::vector<unsigned char> bytes(random() % 64);
      for (unsigned char &b : bytes) {
        b = static_cast<unsigned char>(random());
      }
      if (!send_all(client.get(), bytes)) {
        break;  // the server may have closed an invalid request already
      }
    }
    if (random() % 2 == 0) {
      ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    }
  }
  EXPECT_EQ(server_.records.wait_for([](auto &) { return true; }, 200, 5000).size(), 200u);
  EXPECT_TRUE(eventually([&] { return server_.srv->open_connections() == 0; }, 3000));
  unique_fd probe = connect_loopback(server_.port());
  ASSERT_TRUE(send_all(probe.get(), std::vector<unsigned char>{'P', 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(recv_exact(probe.get(), 8), (std::vector<unsigned char>{1, 2, 3, 4, 5, 6, 7, 8}));
}

INSTANTIATE_TEST_SUITE_P(DataPaths, Exchanges, ::testing::Values(true, false),
                         [](const auto &p) { return p.param ? "splice" : "plain"; });

}  // namespace
}  // namespace tarvik::server::testing
