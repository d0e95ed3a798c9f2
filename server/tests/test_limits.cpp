// Every limit over real loopback sockets: the client that reaches it is closed and
// logged, and the others go on being served.
#include <poll.h>
#include <sys/socket.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "admission.h"
#include "test_support.h"

namespace tarvik::server::testing {
namespace {

using clock_type = std::chrono::steady_clock;

// A complete ping on a fresh connection: proof that the server still serves.
bool ping_works(int port) {
  unique_fd client = connect_loopback(port);
  if (!client || !send_text(client.get(), std::string("P12345678", 9))) {
    return false;
  }
  const auto reply = recv_exact(client.get(), 8);
  return reply.size() == 8 && std::string(reply.begin(), reply.end()) == "12345678";
}

TEST(Limits, RequestTimeoutClosesSilentAndHalfFinishedClients) {
  limits limit;
  limit.request_timeout_ms = 200;
  running_server server(limit);
  ASSERT_TRUE(server.started) << server.error;
  unique_fd silent = connect_loopback(server.port());
  unique_fd partial = connect_loopback(server.port());
  ASSERT_TRUE(send_text(partial.get(), "P1234"));
  const auto start = clock_type::now();
  EXPECT_NE(wait_for_close(silent.get(), 3000), close_kind::still_open);
  EXPECT_NE(wait_for_close(partial.get(), 3000), close_kind::still_open);
  // Generous bounds: not before the limit, and long before the default one.
  EXPECT_GE(ms_since(start), 150.0);
  EXPECT_LT(ms_since(start), 2500.0);
  EXPECT_TRUE(ping_works(server.port()));
  EXPECT_EQ(
      server.records.wait_for([](auto &r) { return r.end == end_kind::timeout; }, 2, 3000).size(),
      2u);
}

TEST(Limits, PingClientThatNeverClosesIsClosedAfterTheTimeout) {
  limits limit;
  limit.request_timeout_ms = 200;
  running_server server(limit);
  ASSERT_TRUE(server.started) << server.error;
  unique_fd client = connect_loopback(server.port());
  ASSERT_TRUE(send_text(client.get(), "P12345678"));
  EXPECT_EQ(recv_exact(client.get(), 8).size(), 8u);
  EXPECT_EQ(wait_for_close(client.get(), 3000), close_kind::end_of_stream);
  const auto records =
      server.records.wait_for([](auto &r) { return r.exchange == exchange_kind::probe; }, 1, 3000);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].end, end_kind::timeout);
  EXPECT_EQ(records[0].bytes, 8u);
}

// A probe client that never closes after its reply: how long its slot is held, counted
// from its connect, for a request sent at once and one sent just before the request
// time-out.
struct linger_case {
  const char *name;
  int request_timeout_ms;
  int request_after_ms;
  double closed_after_min_ms;  // from connect
  double closed_after_max_ms;
};

void PrintTo(const linger_case &c, std::ostream *out) { *out << c.name; }

class ProbeLinger : public ::testing::TestWithParam<linger_case> {};

TEST_P(ProbeLinger, ThePlaceAfterTheReplyIsFreedSoon) {
  const linger_case &param = GetParam();
  limits limit;
  limit.request_timeout_ms = param.request_timeout_ms;
  running_server server(limit);
  ASSERT_TRUE(server.started) << server.error;
  const auto start = clock_type::now();
  unique_fd client = connect_loopback(server.port(), false, 15000);
  ASSERT_TRUE(client);
  std::this_thread::sleep_for(std::chrono::milliseconds(param.request_after_ms));
  ASSERT_TRUE(send_text(client.get(), "P12345678"));
  EXPECT_EQ(recv_exact(client.get(), 8).size(), 8u);
  EXPECT_EQ(wait_for_close(client.get(), 15000), close_kind::end_of_stream);
  const double closed_after = ms_since(start);
  EXPECT_GE(closed_after, param.closed_after_min_ms);
  EXPECT_LE(closed_after, param.closed_after_max_ms);
  const auto records =
      server.records.wait_for([](auto &r) { return r.exchange == exchange_kind::probe; }, 1, 3000);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].end, end_kind::timeout);
}

// A fresh request time-out after the reply would keep the first at least 10 s and the
// second 9.9 s.
INSTANTIATE_TEST_SUITE_P(Waits, ProbeLinger,
                         ::testing::Values(linger_case{"reply_at_once_waits_a_second", 10000, 0,
                                                       800.0, 4000.0},
                                           linger_case{"late_reply_ends_with_the_request_time",
                                                       5000, 4900, 4800.0, 6000.0}),
                         [](const auto &p) { return p.param.name; });

TEST(Limits, TotalConnectionLimitRefusesTheNextClientOnly) {
  limits limit;
  limit.max_connections = 3;
  running_server server(limit);
  ASSERT_TRUE(server.started) << server.error;
  // Downloads: busy holders, which no newcomer evicts.
  std::vector<unique_fd> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(connect_loopback(server.port()));
    ASSERT_TRUE(send_text(held.back().get(), "D"));
    ASSERT_EQ(recv_exact(held.back().get(), 1).size(), 1u);  // streaming, no longer idle
  }
  ASSERT_TRUE(eventually([&] { return server.srv->open_connections() == 3; }, 3000));
  unique_fd extra = connect_loopback(server.port());
  ASSERT_TRUE(extra);
  EXPECT_NE(wait_for_close(extra.get(), 3000), close_kind::still_open);
  // The three admitted ones are served: one of them goes on receiving its stream.
  EXPECT_EQ(recv_exact(held[0].get(), 1 << 16).size(), 1u << 16);
  EXPECT_EQ(server.records.wait_for([](auto &r) { return r.end == end_kind::limit_total; }, 1, 3000)
                .size(),
            1u);
  // A place freed is a place given again.
  held.clear();
  ASSERT_TRUE(eventually([&] { return server.srv->open_connections() == 0; }, 3000));
  EXPECT_TRUE(ping_works(server.port()));
}

TEST(Limits, PerAddressLimitCountsLoopbackOnlyWhenAsked) {
  limits limit;
  limit.max_per_address = 2;
  limit.exempt_loopback = false;
  running_server server(limit);
  ASSERT_TRUE(server.started) << server.error;
  // Downloads: busy holders, which no newcomer evicts.
  unique_fd a = connect_loopback(server.port());
  unique_fd b = connect_loopback(server.port());
  ASSERT_TRUE(send_text(a.get(), "D"));
  ASSERT_TRUE(send_text(b.get(), "D"));
  // Streaming, no longer idle.
  ASSERT_EQ(recv_exact(a.get(), 1).size(), 1u);
  ASSERT_EQ(recv_exact(b.get(), 1).size(), 1u);
  ASSERT_TRUE(eventually([&] { return server.srv->open_connections() == 2; }, 3000));
  unique_fd c = connect_loopback(server.port());
  EXPECT_NE(wait_for_close(c.get(), 3000), close_kind::still_open);
  EXPECT_EQ(
      server.records.wait_for([](auto &r) { return r.end == end_kind::limit_per_address; }, 1, 3000)
          .size(),
      1u);
  EXPECT_EQ(recv_exact(a.get(), 1 << 16).size(), 1u << 16);

  limits exempt = limit;
  exempt.exempt_loopback = true;
  running_server open_server(exempt);
  ASSERT_TRUE(open_server.started) << open_server.error;
  std::vector<unique_fd> many;
  for (int i = 0; i < 6; ++i) {
    many.push_back(connect_loopback(open_server.port()));
  }
  EXPECT_TRUE(eventually([&] { return open_server.srv->open_connections() == 6; }, 3000));
}

struct stream_case {
  const char *name;
  const char *request;
  bool splice;
};

void PrintTo(const stream_case &c, std::ostream *out) { *out << c.name; }

class StreamLimit : public ::testing::TestWithParam<stream_case> {};

TEST_P(StreamLimit, EndsTheStreamAtTheLongestTime) {
  limits limit;
  limit.max_stream_ms = 300;
  running_server server(limit, GetParam().splice);
  ASSERT_TRUE(server.started) << server.error;
  unique_fd client = connect_loopback(server.port());
  ASSERT_TRUE(send_text(client.get(), GetParam().request));
  const auto start = clock_type::now();
  if (GetParam().request[0] == 'D') {
    // The download ends with the data sent so far, then end of stream.
    std::uint64_t received = 0;
    EXPECT_EQ(wait_for_close(client.get(), 5000, &received), close_kind::end_of_stream);
    EXPECT_GT(received, 0u);
  } else {
    // The upload's sends start failing once the server has closed.
    std::vector<unsigned char> block(1 << 16, 1);
    while (send_all(client.get(), block) && ms_since(start) < 5000) {
    }
  }
  EXPECT_GE(ms_since(start), 250.0);
  EXPECT_LT(ms_since(start), 4000.0);
  const auto ended =
      server.records.wait_for([](auto &r) { return r.end == end_kind::stream_limit; }, 1, 3000);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_GE(ended[0].duration_ms, 290.0);
  EXPECT_TRUE(ping_works(server.port()));
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamLimit,
                         ::testing::Values(stream_case{"download_splice", "D", true},
                                           stream_case{"download_plain", "D", false},
                                           stream_case{"upload_splice", "U", true},
                                           stream_case{"upload_plain", "U", false}),
                         [](const auto &p) { return p.param.name; });

class RateCap : public ::testing::TestWithParam<bool> {};

TEST_P(RateCap, HoldsADownloadAndAnUploadNearTheCap) {
  // 16 Mbit/s = 2,000,000 bytes/s. Bounds are wide: the cap must hold from above, and
  // the stream must not stall.
  limits limit;
  limit.rate_cap_mbps = 16.0;
  running_server server(limit, GetParam());
  ASSERT_TRUE(server.started) << server.error;
  const double window_s = 0.5;

  unique_fd down = connect_loopback(server.port());
  ASSERT_TRUE(send_text(down.get(), "D"));
  std::uint64_t received = 0;
  const auto start = clock_type::now();
  EXPECT_EQ(wait_for_close(down.get(), static_cast<int>(window_s * 1000), &received),
            close_kind::still_open);
  const double seconds = ms_since(start) / 1000.0;
  EXPECT_LE(static_cast<double>(received), 2e6 * seconds * 1.2 + 65536);
  EXPECT_GE(static_cast<double>(received), 2e6 * window_s * 0.3);
  down.reset();

  unique_fd up = connect_loopback(server.port());
  // A small send buffer keeps the client from parking megabytes in the kernel.
  const int small = 65536;
  ::setsockopt(up.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ASSERT_TRUE(send_text(up.get(), "U"));
  std::vector<unsigned char> block(16384, 2);
  const auto up_start = clock_type::now();
  while (ms_since(up_start) < window_s * 1000 && send_all(up.get(), block)) {
  }
  // A reset rather than a close, as the library ends an upload: the client's queue
  // is thrown away, and the server reads only what had arrived.
  const linger abort_on_close{1, 0};
  ::setsockopt(up.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  up.reset();
  const auto uploads =
      server.records.wait_for([](auto &r) { return r.exchange == exchange_kind::upload; }, 1, 3000);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].end, end_kind::ended);
  // What the server read while the client sent.
  const double up_seconds = uploads[0].duration_ms / 1000.0;
  EXPECT_LE(static_cast<double>(uploads[0].bytes), 2e6 * up_seconds * 1.2 + 65536);
  EXPECT_GE(static_cast<double>(uploads[0].bytes), 2e6 * window_s * 0.3);
}

INSTANTIATE_TEST_SUITE_P(DataPaths, RateCap, ::testing::Values(true, false),
                         [](const auto &p) { return p.param ? "splice" : "plain"; });

// A limit held by clients that do nothing with their slots: a newcomer takes the
// place of the oldest of them, which is closed as evicted; when every holder is busy
// with a stream, the newcomer is refused instead.
struct eviction_case {
  const char *name;
  bool total;  // the total limit (else the per-address one)
  const char
      *first_holder;   // what the oldest holder does: "" silent, "P" probe left open, "D" download
  const char *others;  // what the other holder does
};

void PrintTo(const eviction_case &c, std::ostream *out) { *out << c.name; }

class Eviction : public ::testing::TestWithParam<eviction_case> {};

TEST_P(Eviction, ANewcomerTakesTheOldestIdlePlace) {
  const eviction_case &param = GetParam();
  limits limit;
  if (param.total) {
    limit.max_connections = 2;
  } else {
    limit.max_per_address = 2;
    limit.exempt_loopback = false;
  }
  running_server server(limit, true, 1);
  ASSERT_TRUE(server.started) << server.error;
  const auto hold = [&](const char *what) {
    unique_fd c = connect_loopback(server.port());
    EXPECT_TRUE(c);
    if (what[0] != '\0') {
      EXPECT_TRUE(send_text(c.get(), what[0] == 'P' ? "P12345678" : what));
      // The reply, or the first byte of the stream: the exchange has begun.
      EXPECT_EQ(recv_exact(c.get(), what[0] == 'P' ? 8 : 1).size(), what[0] == 'P' ? 8u : 1u);
    }
    return c;
  };
  unique_fd first = hold(param.first_holder);
  ASSERT_TRUE(eventually([&] { return server.srv->open_connections() == 1; }, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // strictly older
  unique_fd second = hold(param.others);
  ASSERT_TRUE(eventually([&] { return server.srv->open_connections() == 2; }, 3000));

  const bool busy = param.first_holder[0] == 'D' && param.others[0] == 'D';
  const bool served = ping_works(server.port());
  const server_counts counts = server.srv->counts();
  if (busy) {
    EXPECT_FALSE(served);
    const end_kind refusal = param.total ? end_kind::limit_total : end_kind::limit_per_address;
    EXPECT_EQ(server.records.wait_for([&](auto &r) { return r.end == refusal; }, 1, 3000).size(),
              1u);
    EXPECT_EQ(counts.evicted_total + counts.evicted_per_address, 0u);
    EXPECT_EQ(param.total ? counts.refused_total : counts.refused_per_address, 1u);
    return;
  }
  EXPECT_TRUE(served);
  // The oldest idle holder went, and only it.
  const bool first_idle = param.first_holder[0] != 'D';
  unique_fd &gone = first_idle ? first : second;
  unique_fd &kept = first_idle ? second : first;
  EXPECT_NE(wait_for_close(gone.get(), 3000), close_kind::still_open);
  const auto evicted =
      server.records.wait_for([](auto &r) { return r.end == end_kind::evicted; }, 1, 3000);
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0].exchange, first_idle && param.first_holder[0] == 'P' ? exchange_kind::probe
                                                                            : exchange_kind::none);
  EXPECT_EQ(param.total ? counts.evicted_total : counts.evicted_per_address, 1u);
  EXPECT_EQ(counts.refused_total + counts.refused_per_address, 0u);
  if ((first_idle ? param.others : param.first_holder)[0] == '\0') {
    // The silent holder that was kept still has its place, and is served.
    ASSERT_TRUE(send_text(kept.get(), "Pabcdefgh"));
    EXPECT_EQ(recv_exact(kept.get(), 8).size(), 8u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, Eviction,
    ::testing::Values(eviction_case{"total_silent", true, "", ""},
                      eviction_case{"total_probe_left_open", true, "P", ""},
                      eviction_case{"total_download_then_silent", true, "D", ""},
                      eviction_case{"total_all_streaming", true, "D", "D"},
                      eviction_case{"per_address_silent", false, "", ""},
                      eviction_case{"per_address_all_streaming", false, "D", "D"}),
    [](const auto &p) { return p.param.name; });

// The kernel hands each connection to a worker by a hash of its addresses, so the
// idle holder of the limit sits on the newcomer's worker only half of the time; in the
// other half its worker evicts it when asked. Over 24 rounds, a newcomer that could
// evict only on its own worker would be refused in all but one case in 16 million.
TEST(Limits, ANewcomerTakesAnIdlePlaceHeldOnAnotherWorker) {
  constexpr int ROUNDS = 24;
  limits limit;
  limit.max_connections = 1;
  running_server server(limit, true, 2);
  ASSERT_TRUE(server.started) << server.error;
  int served = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    unique_fd holder = connect_loopback(server.port());
    ASSERT_TRUE(holder);
    ASSERT_TRUE(eventually([&] { return server.srv->open_connections() == 1; }, 3000));
    // Idle for a moment, as the holders of a limit are: its worker counts it first and
    // lists it as idle just after, and a newcomer that comes in between (a worker
    // preempted on a loaded machine) finds nobody idle and is refused, as it should be.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (ping_works(server.port())) {
      ++served;
      EXPECT_NE(wait_for_close(holder.get(), 3000), close_kind::still_open) << "round " << round;
    }
    holder.reset();  // refused: the holder kept its place
    ASSERT_TRUE(eventually([&] { return server.srv->open_connections() == 0; }, 3000));
  }
  EXPECT_EQ(served, ROUNDS);
  const server_counts counts = server.srv->counts();
  EXPECT_EQ(counts.evicted_total, static_cast<std::uint64_t>(ROUNDS));
  EXPECT_EQ(counts.refused_total, 0u);
  EXPECT_EQ(
      server.records.wait_for([](auto &r) { return r.end == end_kind::evicted; }, ROUNDS, 3000)
          .size(),
      static_cast<std::size_t>(ROUNDS));
}

// The places streams may hold (the connection limit less the last few, kept for
// requests on their way and probes) held by streams whose clients move nothing (an
// upload that sends nothing after its request byte, a download never read with a small
// receive buffer) or by streams read flat out: a new stream's request that comes once
// the quiet ones have moved nothing for a while takes the place of one of them; a
// moving stream never gives its place, and the new stream is refused; a probe is
// answered whatever holds the streams' places.
struct held_limit_case {
  const char *name;
  char request;
  bool read;   // the holders read their downloads flat out
  bool crowd;  // the holders come from two addresses, counted, and are younger
  bool stream_taken;
};

void PrintTo(const held_limit_case &c, std::ostream *out) { *out << c.name; }

class HeldLimit : public ::testing::TestWithParam<held_limit_case> {};

// A download asked for on a fresh connection from `source`: whether its first byte came.
bool download_starts(int port, const char *source) {
  unique_fd client = connect_like_a_link(port, {0, 0, source});
  return client && send_text(client.get(), "D") && recv_exact(client.get(), 1).size() == 1u;
}

TEST_P(HeldLimit, AQuietStreamGivesItsPlaceAndAMovingOneNever) {
  constexpr int CAP = 16;
  const int streams = CAP - admission::stream_reserve(CAP);
  const held_limit_case &c = GetParam();
  limits limit;
  limit.max_connections = CAP;
  limit.stall_timeout_ms = 60000;  // only the limit frees a place here
  limit.exempt_loopback = !c.crowd;
  running_server server(limit);
  ASSERT_TRUE(server.started) << server.error;
  ASSERT_GT(streams, 0);
  ASSERT_LT(streams, CAP);
  std::vector<unique_fd> holders;
  for (int i = 0; i < streams; ++i) {
    const char *source = c.crowd ? (i % 2 == 0 ? "127.0.8.1" : "127.0.8.2") : nullptr;
    holders.push_back(connect_like_a_link(server.port(), {1448, c.read ? 0 : 4096, source}));
    ASSERT_TRUE(holders.back());
    ASSERT_TRUE(send_text(holders.back().get(), std::string(1, c.request)));
  }
  ASSERT_TRUE(eventually([&] { return server.srv->open_connections() == streams; }, 3000));
  // Long enough for a quiet stream to count as one that does nothing; the readers read.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<unsigned char> sink(1 << 16);
    const auto until = clock_type::now() + std::chrono::seconds(20);
    while (c.read && !stop && clock_type::now() < until) {
      for (unique_fd &h : holders) {
        (void)::recv(h.get(), sink.data(), sink.size(), MSG_DONTWAIT);
      }
    }
  });
  // Two addresses that hold six each give a quiet stream's place sooner.
  std::this_thread::sleep_for(std::chrono::milliseconds(c.crowd ? 300 : 2500));
  int started = 0;
  int answered = 0;
  for (int i = 0; i < 3; ++i) {
    const std::string source = "127.0.7." + std::to_string(i + 1);
    started += download_starts(server.port(), source.c_str()) ? 1 : 0;
    answered += ping_works(server.port()) ? 1 : 0;
  }
  stop = true;
  reader.join();
  const server_counts counts = server.srv->counts();
  EXPECT_EQ(answered, 3);  // in the places kept from streams
  if (c.stream_taken) {
    // The first takes a holder's place; the next ones may find the place a download
    // before them gave back.
    EXPECT_EQ(started, 3);
    EXPECT_GE(counts.evicted_total, 1u);
    const auto evicted =
        server.records.wait_for([](auto &r) { return r.end == end_kind::evicted; }, 1, 3000);
    ASSERT_FALSE(evicted.empty());
    EXPECT_EQ(evicted[0].exchange, exchange_of_request(c.request));
    EXPECT_GE(evicted[0].duration_ms, c.crowd ? 20.0 : 2000.0);
  } else {
    EXPECT_EQ(started, 0);
    EXPECT_EQ(counts.evicted_total, 0u);
    EXPECT_EQ(counts.refused_total, 3u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Holders, HeldLimit,
    ::testing::Values(held_limit_case{"silent_uploads", 'U', false, false, true},
                      held_limit_case{"never_read_downloads", 'D', false, false, true},
                      held_limit_case{"crowd_of_silent_uploads", 'U', false, true, true},
                      held_limit_case{"crowd_of_never_read_downloads", 'D', false, true, true},
                      held_limit_case{"downloads_read_flat_out", 'D', true, false, false},
                      held_limit_case{"crowd_reading_flat_out", 'D', true, true, false}),
    [](const auto &p) { return p.param.name; });

// The connection limit held by a crowd whose clients come back at once when they are
// refused or their place is taken (uploads that send nothing after their request byte,
// downloads never read with a tiny receive buffer), from a few addresses or one
// connection from each, spread over four workers: honest probes from an address of
// their own are still answered, and the crowd's streams never hold the places kept for
// requests on their way and probes: its newcomers are refused at their request, or take
// the place of one of its own quiet streams.
struct returning_crowd_case {
  const char *name;
  char request;
  int sources;  // the crowd's addresses, 127.0.9.x (a few) or 127.0.10.x (one each)
};

void PrintTo(const returning_crowd_case &c, std::ostream *out) { *out << c.name; }

class ReturningCrowd : public ::testing::TestWithParam<returning_crowd_case> {};

TEST_P(ReturningCrowd, HonestProbesAreAnsweredWhileItHoldsTheLimit) {
  constexpr int CAP = 96;
  constexpr int HOLDERS = 110;  // more than the cap: some always come back
  constexpr int PROBES = 200;
  constexpr int PROBE_GAP_US = 500;
  constexpr int WORKERS = 4;
  const returning_crowd_case &c = GetParam();
  const int stream_places = CAP - admission::stream_reserve(CAP);
  const bool one_each = c.sources >= HOLDERS;
  limits limit;
  limit.max_connections = CAP;
  limit.stall_timeout_ms = 60000;  // only the limit frees a place here
  limit.exempt_loopback = false;
  running_server server(limit, true, WORKERS);
  ASSERT_TRUE(server.started) << server.error;
  std::atomic<bool> stop{false};
  std::atomic<long> opened{0};
  // Two threads, each with half of the crowd, so that it comes back at once.
  const auto hold = [&](int first) {
    std::vector<unique_fd> holders(HOLDERS / 2);
    std::vector<std::string> sources;
    for (int i = 0; i < HOLDERS / 2; ++i) {
      const int n = 1 + (first + i) % c.sources;
      sources.push_back((one_each ? "127.0.10." : "127.0.9.") + std::to_string(n));
    }
    std::vector<pollfd> polls(holders.size());
    const auto until = clock_type::now() + std::chrono::seconds(30);
    while (!stop && clock_type::now() < until) {
      for (std::size_t i = 0; i < holders.size(); ++i) {
        if (!holders[i]) {
          // The default segment size of loopback and a tiny receive buffer, as a flood's
          // never-reader would ask for.
          holders[i] = connect_like_a_link(server.port(), {0, 4096, sources[i].c_str()});
          if (holders[i] && !send_text(holders[i].get(), std::string(1, c.request))) {
            holders[i].reset();
          }
          ++opened;
        }
        polls[i] = {holders[i] ? holders[i].get() : -1, POLLRDHUP, 0};
      }
      (void)::poll(polls.data(), polls.size(), 20);
      for (std::size_t i = 0; i < holders.size(); ++i) {
        if ((polls[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
          holders[i].reset();
        }
      }
    }
  };
  std::thread crowd_a(hold, 0);
  std::thread crowd_b(hold, HOLDERS / 2);
  // The crowd holds every place streams may hold.
  const auto streams_running = [&] {
    const server_counts now = server.srv->counts();
    return now.downloads_running + now.uploads_running;
  };
  const bool held = eventually([&] { return streams_running() >= stream_places; }, 5000);
  // Long enough for the crowd's streams to count as ones that do nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int answered = 0;
  std::int64_t most_streams = 0;
  for (int i = 0; i < PROBES; ++i) {
    answered += ping_works(server.port()) ? 1 : 0;
    most_streams = std::max(most_streams, streams_running());
    // A client's probes come a moment apart, not back to back: the crowd's streams
    // that took the places given back have a moment to show they do nothing.
    std::this_thread::sleep_for(std::chrono::microseconds(PROBE_GAP_US));
  }
  const long crowd_opened = opened.load();
  stop = true;
  crowd_a.join();
  crowd_b.join();
  ASSERT_TRUE(held);
  // The crowd came back many times: it was refused, or its places were taken.
  EXPECT_GT(crowd_opened, 2L * HOLDERS);
  EXPECT_GE(answered, PROBES * 97 / 100);
  // The running streams are summed over the four workers' counts, which are not read at
  // one instant: a stream that ends on one worker and the one that takes its place on
  // another can both be in one reading. Before the kept places, the crowd's streams
  // reached the whole cap.
  EXPECT_LE(most_streams, stream_places + WORKERS - 1);
  const server_counts counts = server.srv->counts();
  EXPECT_GE(counts.refused_total + counts.evicted_total, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, ReturningCrowd,
    ::testing::Values(returning_crowd_case{"silent_uploads", 'U', 16},
                      returning_crowd_case{"never_read_downloads", 'D', 16},
                      returning_crowd_case{"silent_uploads_one_per_address", 'U', 110},
                      returning_crowd_case{"never_read_downloads_one_per_address", 'D', 110}),
    [](const auto &p) { return p.param.name; });

}  // namespace
}  // namespace tarvik::server::testing
