// The budget of queued stream data over real loopback sockets: downloads whose clients
// never read fill their sockets until the budget is full, then the next download is
// refused at once, and what the server's ends of the test's connections hold (read from
// the kernel's table of sockets) stays near the budget however many come.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "queue_budget.h"
#include "test_support.h"

namespace tarvik::server::testing {
namespace {

constexpr std::int64_t BUDGET = 1 << 20;
constexpr int DOWNLOADS = 96;

// What the server's ends of the connections from `clients` hold queued.
long queued_towards(int port, const std::set<std::string> &clients) {
  long sum = 0;
  for (const tcp_socket_entry &entry : tcp_sockets_on_port(port)) {
    if (clients.count(entry.remote) > 0) {
      sum += entry.send_queue;
    }
  }
  return sum;
}

TEST(QueueBudget, RefusesTheDownloadThatWouldPassItAndKeepsTheQueuesNearIt) {
  limits limit;
  limit.queue_budget_bytes = BUDGET;
  // Longer than the test: the clients never read, and only the budget is under test.
  limit.stall_timeout_ms = 60000;
  running_server server(limit);
  ASSERT_TRUE(server.started) << server.error;
  const int port = server.port();
  EXPECT_EQ(server.srv->counts().queue_budget_bytes, static_cast<std::uint64_t>(BUDGET));

  // All at once, well within the time after which a client that takes nothing may
  // lose its place; then each is looked at.
  std::vector<unique_fd> clients;
  std::set<std::string> client_ends;
  for (int i = 0; i < DOWNLOADS; ++i) {
    clients.push_back(connect_like_a_link(port, {1448, 16384}));
    ASSERT_TRUE(clients.back());
    ASSERT_TRUE(send_text(clients.back().get(), "D"));
    client_ends.insert(local_endpoint(clients.back().get()));
  }
  std::vector<unique_fd> held;
  int refused = 0;
  for (unique_fd &client : clients) {
    // A refused download ends at once, before its first byte; an admitted one streams
    // until the client's window is shut.
    std::uint64_t received = 0;
    const close_kind how = wait_for_close(client.get(), 100, &received);
    if (how != close_kind::still_open) {
      EXPECT_EQ(received, 0u) << "a refused download sent data";
      ++refused;
    } else {
      EXPECT_GT(received, 0u);
      held.push_back(std::move(client));
    }
  }
  EXPECT_GT(refused, 0) << "the budget never filled";
  EXPECT_GT(held.size(), 2u) << "the budget took hardly any download";
  // Bytes queued (the kernel's memory for them is a little more): within the budget
  // and the last admitted download's share.
  EXPECT_LE(queued_towards(port, client_ends), 2 * BUDGET);
  const server_counts counts = server.srv->counts();
  EXPECT_EQ(counts.refused_queue_budget, static_cast<std::uint64_t>(refused));
  EXPECT_GT(counts.queued_bytes, 0u);
  EXPECT_EQ(server.records
                .wait_for([](auto &r) { return r.end == end_kind::limit_queue_budget; },
                          static_cast<std::size_t>(refused), 3000)
                .size(),
            static_cast<std::size_t>(refused));

  // Their clients have taken nothing for a while: a new download from a source that
  // holds none takes the place of one of them, which is reset, instead of being
  // refused.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // More of them, one by one and each from a source of its own, until the budget is
  // full again: the next one takes the place of one of the downloads that took nothing
  // for a while, instead of being refused.
  std::vector<unique_fd> more;
  for (int i = 0; i < 2 * DOWNLOADS && server.srv->counts().evicted_queue_budget == 0; ++i) {
    const std::string source = "127.0.3." + std::to_string(1 + i);
    more.push_back(connect_like_a_link(port, {1448, 16384, source.c_str()}));
    ASSERT_TRUE(send_text(more.back().get(), "D"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The loop sees an eviction a little late: a newcomer or two more may have come while
  // the budget was full, and each of them takes a place too. None is refused.
  const server_counts after = server.srv->counts();
  const std::uint64_t evicted = after.evicted_queue_budget;
  EXPECT_GE(evicted, 1u);
  EXPECT_LE(evicted, more.size());
  EXPECT_EQ(after.refused_queue_budget, static_cast<std::uint64_t>(refused));
  EXPECT_EQ(server.records
                .wait_for([](auto &r) { return r.end == end_kind::stalled; },
                          static_cast<std::size_t>(evicted), 3000)
                .size(),
            static_cast<std::size_t>(evicted));
  // The one that came when the budget was full was served.
  std::uint64_t received = 0;
  EXPECT_EQ(wait_for_close(more.back().get(), 200, &received), close_kind::still_open);
  EXPECT_GT(received, 0u);
  more.clear();

  // The holders gone, the budget is free again and a download is served.
  held.clear();
  ASSERT_TRUE(eventually([&] { return server.srv->counts().queued_bytes == 0; }, 5000));
  unique_fd next = connect_loopback(port);
  ASSERT_TRUE(send_text(next.get(), "D"));
  EXPECT_EQ(recv_exact(next.get(), 1 << 16).size(), 1u << 16);
}

// Never-read downloads from a few sources that come back at once whenever they are
// refused or reset: with the budget full, each source's newcomers find the others no
// fuller than their own and are refused, so the holders stay and grow idle, and a
// download from a source that holds none is given the room of one of them. Without
// the comparison of sources, the flood's own newcomers take every holder that grows
// idle, and a newcomer from elsewhere finds none.
TEST(QueueBudget, AReconnectingNeverReadFloodLeavesRoomForAnotherSource) {
  constexpr int FLOOD = 96;
  constexpr int SOURCES = 4;
  constexpr int HONEST = 3;
  limits limit;
  limit.queue_budget_bytes = BUDGET;
  running_server server(limit);
  ASSERT_TRUE(server.started) << server.error;
  const int port = server.port();
  std::atomic<bool> stop{false};
  std::atomic<long> reconnects{0};
  std::thread flood([&] {
    std::vector<unique_fd> fds(FLOOD);
    std::vector<pollfd> polls(FLOOD);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stop && std::chrono::steady_clock::now() < until) {
      for (int i = 0; i < FLOOD; ++i) {
        if (!fds[i]) {
          const std::string source = "127.0.3." + std::to_string(1 + i % SOURCES);
          fds[i] = connect_like_a_link(port, {1448, 16384, source.c_str()});
          if (fds[i] && !send_text(fds[i].get(), "D")) {
            fds[i].reset();
          }
          ++reconnects;
        }
        polls[i] = {fds[i] ? fds[i].get() : -1, POLLRDHUP, 0};
      }
      // Never read: only an end or a reset shows, and then the client comes back.
      (void)::poll(polls.data(), polls.size(), 10);
      for (int i = 0; i < FLOOD; ++i) {
        if ((polls[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
          fds[i].reset();
        }
      }
    }
  });
  const bool full = eventually([&] { return server.srv->counts().refused_queue_budget > 0; }, 5000);
  // Long enough for the holders to have taken nothing for the time that makes them
  // stalled, and for the flood to have been refused many times over.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  int served = 0;
  for (int i = 0; i < HONEST && full; ++i) {
    unique_fd honest = connect_like_a_link(port);
    ASSERT_TRUE(honest);
    ASSERT_TRUE(send_text(honest.get(), "D"));
    served += recv_exact(honest.get(), 256 << 10).size() == (256u << 10) ? 1 : 0;
  }
  const server_counts counts = server.srv->counts();
  stop = true;
  flood.join();
  ASSERT_TRUE(full) << "the flood never filled the budget";
  EXPECT_GT(reconnects.load(), 2 * FLOOD) << "the flood was not refused: nothing was under test";
  EXPECT_EQ(served, HONEST) << counts.downloads_running << " downloads held, "
                            << counts.queued_bytes << " bytes";
  EXPECT_GE(counts.evicted_queue_budget, 1u) << "no honest download needed room";
}

// One client's many downloads whose reader is starved of the processor for a few
// seconds, filling the budget, then more downloads of the same client: those are
// refused, and none of the starved ones is thrown off for them; once their reader runs
// again, every one of them goes on.
TEST(QueueBudget, ANewcomerNeverTakesTheRoomOfItsOwnSourcesStarvedReaders) {
  limits limit;
  limit.queue_budget_bytes = BUDGET;
  limit.stall_timeout_ms = 60000;  // only the budget is under test
  running_server server(limit);
  ASSERT_TRUE(server.started) << server.error;
  const int port = server.port();
  std::vector<unique_fd> starved;
  for (int i = 0; i < DOWNLOADS && server.srv->counts().refused_queue_budget == 0; ++i) {
    starved.push_back(connect_like_a_link(port, {1448, 16384}));
    ASSERT_TRUE(send_text(starved.back().get(), "D"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(eventually([&] { return server.srv->counts().refused_queue_budget > 0; }, 3000))
      << "the budget never filled";
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the idle time
  const auto refused_filling = static_cast<int>(server.srv->counts().refused_queue_budget);
  // More of the same client's, kept open, until several have been refused.
  std::vector<unique_fd> more;
  for (int i = 0; i < DOWNLOADS && server.srv->counts().refused_queue_budget <
                                       static_cast<std::uint64_t>(refused_filling) + 4;
       ++i) {
    more.push_back(connect_like_a_link(port, {1448, 16384}));
    ASSERT_TRUE(send_text(more.back().get(), "D"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(server.srv->counts().refused_queue_budget,
            static_cast<std::uint64_t>(refused_filling) + 4);
  EXPECT_EQ(server.srv->counts().evicted_queue_budget, 0u);
  int going_on = 0;
  for (unique_fd &fd : starved) {
    // Those refused as the budget filled have gone; every other reads on.
    going_on += recv_exact(fd.get(), 64 << 10).size() == (64u << 10) ? 1 : 0;
  }
  EXPECT_EQ(going_on, static_cast<int>(starved.size()) - refused_filling);
  EXPECT_EQ(
      server.records.wait_for([](auto &r) { return r.end == end_kind::stalled; }, 1, 200).size(),
      0u);
}

// The address of the i-th client of a flood spread one download to an address.
std::string spread_source(int i) {
  return "127.6." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
}

// Never-read downloads, each from an address of its own, with small receive buffers:
// each starts with the least it may leave unsent and earns nothing, so that far more
// of them than the budget holds at an even share leave room for honest downloads
// beside them, at once and a second later; what the server's end of each holds, read
// from the host's table of sockets, stays near that least.
TEST(QueueBudget, NeverReadDownloadsHoldOnlyTheLeastAndLeaveRoomForHonestOnes) {
  constexpr int FLOOD = 120;
  limits limit;
  limit.queue_budget_bytes = 8 << 20;
  limit.stall_timeout_ms = 60000;  // only the budget is under test
  running_server server(limit);
  ASSERT_TRUE(server.started) << server.error;
  const int port = server.port();
  std::vector<unique_fd> flood;
  std::set<std::string> flood_ends;
  for (int i = 0; i < FLOOD; ++i) {
    flood.push_back(connect_like_a_link(port, {1448, 4096, spread_source(i).c_str()}));
    ASSERT_TRUE(flood.back());
    ASSERT_TRUE(send_text(flood.back().get(), "D"));
    flood_ends.insert(local_endpoint(flood.back().get()));
    // One after the other, as they would come from many hosts: each first one finds
    // the budget nearly empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (int honest = 0; honest < 2; ++honest) {
    std::this_thread::sleep_for(std::chrono::milliseconds(honest == 0 ? 300 : 1000));
    unique_fd client = connect_like_a_link(port, {1448, 0, "127.0.0.1"});
    ASSERT_TRUE(send_text(client.get(), "D"));
    EXPECT_EQ(recv_exact(client.get(), 1 << 20).size(), 1u << 20) << "honest download " << honest;
  }
  const server_counts counts = server.srv->counts();
  EXPECT_EQ(counts.refused_queue_budget, 0u);
  EXPECT_TRUE(eventually([&] { return server.srv->counts().downloads_running == FLOOD; }, 3000));
  long largest = 0;
  long sum = 0;
  int seen = 0;
  for (const tcp_socket_entry &entry : tcp_sockets_on_port(port)) {
    if (flood_ends.count(entry.remote) > 0) {
      largest = std::max(largest, entry.send_queue);
      sum += entry.send_queue;
      ++seen;
    }
  }
  EXPECT_GT(seen, FLOOD / 2) << "the host's table did not show the flood";
  // The least unsent, one write beyond it and what the client's shut window let pass.
  EXPECT_LE(largest, 160L << 10);
  EXPECT_LE(sum, static_cast<long>(seen) * (128L << 10));
  EXPECT_LE(counts.queued_bytes, counts.queue_budget_bytes);
}

// Never-read downloads, each from an address of its own, one after the other until the
// budget refuses one.
void fill_one_per_address(running_server &server, int port, std::vector<unique_fd> *flood) {
  for (int i = 0; i < 200 && server.srv->counts().refused_queue_budget == 0; ++i) {
    flood->push_back(connect_like_a_link(port, {1448, 16384, spread_source(i).c_str()}));
    ASSERT_TRUE(send_text(flood->back().get(), "D"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(eventually([&] { return server.srv->counts().refused_queue_budget > 0; }, 3000))
      << "the budget never filled";
}

// With the budget full of never-read downloads, one to an address: once their clients
// have taken nothing for the stall time, a newcomer from yet another address takes the
// room of one of them, however little its source holds. (The stall check, which passes
// them at 4 s for what their receive buffers took at first, would reset them at 8 s.)
TEST(QueueBudget, ADownloadIdleForTheStallTimeGivesItsRoomWhateverItsSourceHolds) {
  limits limit;
  limit.queue_budget_bytes = 1 << 20;
  limit.stall_timeout_ms = 4000;
  running_server server(limit);
  ASSERT_TRUE(server.started) << server.error;
  const int port = server.port();
  std::vector<unique_fd> flood;
  ASSERT_NO_FATAL_FAILURE(fill_one_per_address(server, port, &flood));
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));
  // Newcomers, each from an address of its own, until one needs the room of another:
  // every one is served.
  std::vector<unique_fd> newcomers;
  int served = 0;
  for (int i = 0; i < 200 && server.srv->counts().evicted_queue_budget == 0; ++i) {
    newcomers.push_back(connect_like_a_link(port, {1448, 16384, spread_source(1000 + i).c_str()}));
    ASSERT_TRUE(send_text(newcomers.back().get(), "D"));
    served += recv_exact(newcomers.back().get(), 64 << 10).size() == (64u << 10) ? 1 : 0;
  }
  EXPECT_EQ(served, static_cast<int>(newcomers.size()));
  EXPECT_GE(server.srv->counts().evicted_queue_budget, 1u);
  EXPECT_GE(
      server.records.wait_for([](auto &r) { return r.end == end_kind::stalled; }, 1, 3000).size(),
      1u);
}

// The budget filled by never-read downloads counted one after the other, each from an
// address of its own: the last ones counted find it held by the first ones' reservations
// and are sent nothing. The stall check does not reset them for what the server did not
// send (the first ones pass it for what their receive buffers took), and still resets
// every one of them once it has been sent data its client does not take.
TEST(QueueBudget, TheStallCheckJudgesADownloadByWhatItWasSentNotByWhatTheBudgetHeldBack) {
  limits limit;
  limit.queue_budget_bytes = 1 << 20;
  limit.stall_timeout_ms = 4000;
  running_server server(limit);
  ASSERT_TRUE(server.started) << server.error;
  const int port = server.port();
  std::vector<unique_fd> flood;
  ASSERT_NO_FATAL_FAILURE(fill_one_per_address(server, port, &flood));
  const auto counted =
      flood.size() - static_cast<std::size_t>(server.srv->counts().refused_queue_budget);
  const auto stalled = [](const connection_record &r) { return r.end == end_kind::stalled; };
  // Past every download's first check, before the first ones' second.
  std::this_thread::sleep_for(std::chrono::milliseconds(5000));
  EXPECT_EQ(server.records.wait_for(stalled, 1, 0).size(), 0u)
      << "a download was reset for data the server held back";
  EXPECT_EQ(server.srv->counts().downloads_running, static_cast<std::int64_t>(counted));
  // Then the first ones are reset, their room goes to the last ones, which are sent
  // data their clients do not take either.
  EXPECT_EQ(server.records.wait_for(stalled, counted, 40000).size(), counted);
  EXPECT_TRUE(eventually([&] { return server.srv->counts().downloads_running == 0; }, 3000));
}

// A flood of never-read downloads from many addresses, each reset by its client and
// opened again after a short while, against a small budget: the budget's count of what
// they may hold (the metrics page's queued bytes) never passes the budget, nor does what
// the server's ends of their connections hold in the host's table of sockets, sampled
// all along; and honest downloads from elsewhere are served beside them. The host's
// table is read in pieces while the flood's connections close and open, so a socket
// that closed during the read and the one its client opened again may both be in it:
// an eighth of the budget is allowed for that. (Host-wide figures such as
// /proc/net/sockstat's TCP memory count every other socket of the host too, and are
// no bound for a budget this small.)
TEST(QueueBudget, AResettingFloodNeverTakesMoreThanTheBudgetByAnyCount) {
  constexpr std::int64_t SMALL_BUDGET = 2 << 20;
  // Fewer than the budget's floor admits (128), so that none is refused for the count
  // of downloads and honest ones fit beside them, and more than it holds at twice the
  // floor each.
  constexpr int FLOOD = 120;
  constexpr int SAMPLES = 60;
  limits limit;
  limit.queue_budget_bytes = SMALL_BUDGET;
  limit.stall_timeout_ms = 60000;  // only the budget is under test
  running_server server(limit);
  ASSERT_TRUE(server.started) << server.error;
  const int port = server.port();
  std::atomic<bool> stop{false};
  std::atomic<long> resets{0};
  std::thread flood([&] {
    std::vector<unique_fd> fds(FLOOD);
    std::vector<int> age(FLOOD, 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int round = 0; !stop && round < 10000 && std::chrono::steady_clock::now() < until;
         ++round) {
      for (int i = 0; i < FLOOD; ++i) {
        // Each lives 20 to 39 rounds of 10 ms, then is reset and opened again.
        if (fds[i] && ++age[i] >= 20 + i % 20) {
          linger hard{1, 0};
          (void)::setsockopt(fds[i].get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
          fds[i].reset();
          ++resets;
        }
        if (!fds[i]) {
          fds[i] = connect_like_a_link(port, {1448, 4096, spread_source(i).c_str()});
          if (fds[i] && !send_text(fds[i].get(), "D")) {
            fds[i].reset();
          }
          age[i] = 0;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::int64_t most_counted = 0;
  long most_held = 0;
  for (int i = 0; i < SAMPLES; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    most_counted =
        std::max(most_counted, static_cast<std::int64_t>(server.srv->counts().queued_bytes));
    long held = 0;
    for (const tcp_socket_entry &entry : tcp_sockets_on_port(port)) {
      held += entry.send_queue;
    }
    most_held = std::max(most_held, held);
  }
  int served = 0;
  for (int honest = 0; honest < 3; ++honest) {
    unique_fd client = connect_like_a_link(port, {1448, 0, "127.0.0.1"});
    ASSERT_TRUE(client && send_text(client.get(), "D"));
    served += recv_exact(client.get(), 1 << 20).size() == (1u << 20) ? 1 : 0;
  }
  stop = true;
  flood.join();
  EXPECT_GT(resets.load(), 2 * FLOOD) << "the flood did not reset and come back";
  EXPECT_GT(most_held, SMALL_BUDGET / 4)
      << "the flood held hardly anything: nothing was under test";
  EXPECT_LE(most_counted, SMALL_BUDGET) << "the budget's count passed it";
  EXPECT_LE(most_held, SMALL_BUDGET + SMALL_BUDGET / 8)
      << "the host's table showed more than the budget";
  EXPECT_EQ(served, 3) << "most counted " << most_counted << ", most held " << most_held;
}

sockaddr_storage address_v4(const std::string &text) {
  sockaddr_storage storage{};
  auto *in = reinterpret_cast<sockaddr_in *>(&storage);
  in->sin_family = AF_INET;
  EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), &in->sin_addr), 1) << text;
  return storage;
}

// What a download may hold reserved, by its client's rate, in a budget that holds
// `downloads` counted ones: a client that takes data however slowly may have five
// seconds of its rate in flight beside its floor (a 256 kbit/s line with a 4 s queue
// needs 128 KB) while the floors of all still fit; one that takes nothing holds the
// floor; at a budget full of floors the in-flight part shrinks to an even share of
// what they leave.
TEST(QueueBudget, AClientThatTakesDataEarnsItsRateInFlightWithinWhatTheFloorsLeave) {
  constexpr std::int64_t FLOOR = queue_budget::LEAST_UNSENT;
  struct row {
    int downloads;
    std::int64_t bytes_per_s;
    std::int64_t least;
    std::int64_t most;
  };
  const row rows[] = {
      {1, 0, FLOOR, FLOOR},                        // never read
      {1, 32000, FLOOR + 128000, FLOOR + 160000},  // 256 kbit/s: five seconds in flight
      {1, 3000, FLOOR + 12000, FLOOR + 15000},     // 24 kbit/s
      {1, 60000, FLOOR + 240000, FLOOR + 300000},  // just under the earning of unsent room
      {60, 32000, FLOOR + 1000, FLOOR + (((1 << 20) - 60 * FLOOR) / 60)},  // nearly full of floors
      {64, 32000, FLOOR, FLOOR},  // full of floors: nothing left to share
  };
  for (const row &r : rows) {
    queue_budget budget(1 << 20, 256);
    for (int i = 0; i < r.downloads; ++i) {
      std::int64_t reserved = 0;
      ASSERT_TRUE(
          budget.try_start_download(address_v4("127.9.0." + std::to_string(1 + i)), &reserved));
    }
    const std::int64_t ceiling = budget.reservation_ceiling(r.bytes_per_s);
    EXPECT_GE(ceiling, r.least) << r.downloads << " downloads, " << r.bytes_per_s << " B/s";
    EXPECT_LE(ceiling, r.most) << r.downloads << " downloads, " << r.bytes_per_s << " B/s";
    EXPECT_LE(static_cast<std::int64_t>(r.downloads) * (ceiling - FLOOR),
              budget.budget() - r.downloads * FLOOR)
        << "the floors of all would not fit";
  }
}

// A download counted in the place of one that ends is owed its floor's reservation:
// what the ended one gives back goes to it, not to whichever download asks first, and
// a promise given up goes back to all. The sum of reservations never passes the budget.
TEST(QueueBudget, TheRoomAnEndedDownloadGivesBackGoesToTheOneInItsPlace) {
  constexpr std::int64_t FLOOR = queue_budget::LEAST_UNSENT;
  constexpr int FULL = 8;
  queue_budget budget(FULL * FLOOR, 64);
  std::int64_t reserved[FULL] = {};
  for (int i = 0; i < FULL; ++i) {
    ASSERT_TRUE(
        budget.try_start_download(address_v4("127.9.1." + std::to_string(1 + i)), &reserved[i]));
    ASSERT_EQ(reserved[i], FLOOR);
  }
  EXPECT_EQ(budget.queued(), budget.budget());
  budget.promise_floor();
  budget.end_download(address_v4("127.9.1.1"), reserved[0]);
  budget.start_download_in_place(address_v4("127.9.2.1"));
  EXPECT_EQ(budget.reserve_up_to(FLOOR), 0) << "another download took the room given back";
  std::int64_t owed = FLOOR;
  EXPECT_EQ(budget.claim_owed(&owed), FLOOR);
  EXPECT_EQ(owed, 0);
  EXPECT_EQ(budget.queued(), budget.budget());
  EXPECT_EQ(budget.downloads(), FULL);
  // A promise paid and then given up, and one given up unpaid: both go back to all.
  budget.promise_floor();
  budget.end_download(address_v4("127.9.1.2"), reserved[1]);
  budget.cancel_owed(FLOOR);
  EXPECT_EQ(budget.queued(), budget.budget() - FLOOR);
  budget.promise_floor();
  budget.cancel_owed(FLOOR);
  EXPECT_EQ(budget.reserve_up_to(2 * FLOOR), FLOOR);
  EXPECT_EQ(budget.queued(), budget.budget());
}

// A crowd of counted downloads that never read holds little of a large budget: a reader
// beside it may still hold its round trip in flight on a fast distant line (200 Mbit/s,
// 40 ms and a 100 ms queue: 3.5 MB), from the room the crowd leaves free, while a
// never-read download holds its floor. As readers take their reservations one after
// another the room shrinks and each next ceiling with it, and the sum of reservations
// never passes the budget.
TEST(QueueBudget, AReaderBesideACrowdOfNeverReadDownloadsHasItsRoundTripFromTheRoomLeft) {
  constexpr std::int64_t FLOOR = queue_budget::LEAST_UNSENT;
  constexpr std::int64_t FAST = 25'000'000;  // 200 Mbit/s
  constexpr int CROWD = 2000;
  queue_budget budget(std::int64_t{256} << 20, 4096);
  for (int i = 0; i < CROWD; ++i) {
    std::int64_t reserved = 0;
    ASSERT_TRUE(
        budget.try_start_download(address_v4("127.9.3." + std::to_string(1 + i % 32)), &reserved));
  }
  ASSERT_EQ(budget.queued(), CROWD * FLOOR);
  std::int64_t reserved = 0;
  ASSERT_TRUE(budget.try_start_download(address_v4("127.9.4.1"), &reserved));
  const std::int64_t free_room = budget.budget() - budget.queued();
  const std::int64_t fast = budget.reservation_ceiling(FAST);
  EXPECT_GE(fast, FAST * 140 / 1000) << "a fast distant reader is held below its round trip";
  EXPECT_LE(fast, free_room / 4) << "a reader may take only a part of the room left";
  EXPECT_EQ(budget.reservation_ceiling(0), FLOOR) << "a never-read download holds its floor";
  // A slow line is served as before: five seconds of its rate in flight beside the floor.
  EXPECT_LE(budget.reservation_ceiling(8000), FLOOR + 5 * 8000);
  EXPECT_GE(budget.reservation_ceiling(8000), FLOOR + 4 * 8000);

  std::int64_t last = fast;
  for (int i = 0; i < 64; ++i) {
    const std::int64_t ceiling = budget.reservation_ceiling(FAST);
    EXPECT_LE(ceiling, last) << "reader " << i << ": the ceiling grew as the room filled";
    last = ceiling;
    const std::int64_t took = budget.reserve_up_to(ceiling);
    EXPECT_LE(took, ceiling);
    EXPECT_LE(budget.queued(), budget.budget()) << "reader " << i;
  }
  EXPECT_LT(last, fast / 8) << "the ceiling did not shrink as the room filled";
  EXPECT_LE(budget.queued(), budget.budget());
}

TEST(QueueBudget, DefaultsToAQuarterOfTheHostsTcpMemoryLowMark) {
  std::ifstream in("/proc/sys/net/ipv4/tcp_mem");
  long low = 0;
  ASSERT_TRUE(in >> low);
  running_server server;
  ASSERT_TRUE(server.started) << server.error;
  EXPECT_EQ(
      server.srv->counts().queue_budget_bytes,
      static_cast<std::uint64_t>(low) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) / 4);
}

}  // namespace
}  // namespace tarvik::server::testing
