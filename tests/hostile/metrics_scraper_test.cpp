// Hostile scrapers of the server's metrics port: slow requests that never finish, huge
// headers and many connections at once. The metrics listener must hold only what its
// own bounds allow, the probes on the test port must go on being answered as before,
// and once the attack is over an honest scrape must be answered again.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "attackers.h"
#include "loopback_client.h"
#include "process_census.h"
#include "server_program.h"
#include "tarvik.h"
#include "unique_fd.h"

namespace tarvik_hostile {

using namespace tarvik_test;

namespace {

using namespace std::chrono_literals;

inline constexpr auto ATTACK_LENGTH = 6s;
inline constexpr int SLOW_SCRAPERS = 200;
// What the metrics listener may hold open at once (its connection limit), and what a
// probe may take under attack before it counts as starved.
inline constexpr int METRICS_CONNECTIONS = 16;
inline constexpr double PROBE_LIMIT_MS = 1000.0;

tarvik::unique_fd connect_from(const std::string &source, int port) {
  return connect_loopback(port, {.timeout_ms = 1000, .source = source.c_str()});
}

// A request line, then header lines without end, 1 MiB at most per connection, again
// and again until the deadline; counts how often the listener cut it off.
void huge_headers(const attack_target &t, attack_counts *c) {
  const std::string line = "X-Filler: " + std::string(1000, 'a') + "\r\n";
  for (int round = 0; round < 10000 && attack_clock::now() < t.deadline; ++round) {
    tarvik::unique_fd fd = connect_from(t.source, t.port);
    if (!fd) {
      ++c->refused;
      std::this_thread::sleep_for(10ms);
      continue;
    }
    ++c->opened;
    bool cut = send(fd.get(), "GET /metrics HTTP/1.1\r\n", 23, MSG_NOSIGNAL) != 23;
    for (int i = 0; i < 1024 && !cut && attack_clock::now() < t.deadline; ++i) {
      cut = send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(line.size());
    }
    if (cut) ++c->closed_by_server;
  }
}

// An honest scrape from 127.0.0.1: the HTTP status, 0 when there is no reply.
int scrape_status(int port) {
  tarvik::unique_fd fd = connect_from("127.0.0.1", port);
  const std::string request = "GET /metrics HTTP/1.0\r\n\r\n";
  if (!fd || send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
                 static_cast<ssize_t>(request.size())) {
    return 0;
  }
  char head[16] = {};
  std::size_t got = 0;
  while (got < 12) {
    const ssize_t n = recv(fd.get(), head + got, 12 - got, 0);
    if (n <= 0) return 0;
    got += static_cast<std::size_t>(n);
  }
  return std::string(head, 9) == "HTTP/1.1 " || std::string(head, 9) == "HTTP/1.0 "
             ? std::atoi(head + 9)
             : 0;
}

TEST(metrics_under_attack, hold_only_their_own_bounds_and_never_delay_probes) {
  server_program server(TARVIK_SERVER_PROGRAM, {"--listen", "127.0.0.1", "--port", "0", "--workers",
                                                "2", "--quiet", "--metrics", "127.0.0.1:0"});
  ASSERT_GT(server.port(), 0) << "the server did not report its port; it wrote: " << server.err();
  const int port = server.port();
  const int metrics_port = server.metrics_port();
  ASSERT_GT(metrics_port, 0) << server.err();
  ASSERT_EQ(scrape_status(metrics_port), 200);
  for (int i = 0; i < 20; ++i) tarvik_ping("127.0.0.1", port, 1);
  std::this_thread::sleep_for(200ms);
  const int descriptors = descriptor_count(server.pid());

  attack_counts slow;
  attack_counts huge;
  attack_counts many;
  const auto deadline = attack_clock::now() + ATTACK_LENGTH;
  std::vector<std::thread> attackers;
  attackers.emplace_back([&] {
    slowloris({metrics_port, "127.0.0.2", deadline}, SLOW_SCRAPERS, &slow);
  });
  attackers.emplace_back([&] { huge_headers({metrics_port, "127.0.0.3", deadline}, &huge); });
  attackers.emplace_back([&] {
    flood({metrics_port, "127.0.0.4", deadline}, 2 * SLOW_SCRAPERS, &many);
  });

  std::vector<double> ms;
  int failures = 0;
  int peak_descriptors = descriptors;
  for (int i = 0; i < 100000 && attack_clock::now() < deadline; ++i) {
    const double r = tarvik_ping("127.0.0.1", port, 1);
    if (r < 0.0) {
      ++failures;
    } else {
      ms.push_back(r);
    }
    if (i % 10 == 0) peak_descriptors = std::max(peak_descriptors, descriptor_count(server.pid()));
  }
  for (std::thread &a : attackers) a.join();
  std::sort(ms.begin(), ms.end());
  const double p99 = ms.empty() ? -1.0 : ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  std::printf(
      "probes under a metrics attack: %zu, p99 %.3f ms, %d failed; descriptors %d, at most %d\n",
      ms.size(), p99, failures, descriptors, peak_descriptors);
  std::printf("slow: opened %ld, closed by the server %ld; huge headers: opened %ld, cut off %ld; "
              "many: opened %ld, closed by the server %ld\n",
              slow.opened.load(), slow.closed_by_server.load(), huge.opened.load(),
              huge.closed_by_server.load(), many.opened.load(), many.closed_by_server.load());

  ASSERT_TRUE(server.running()) << server.err();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(ms.size(), 10u);
  EXPECT_LT(p99, PROBE_LIMIT_MS);
  // The attack reached the listener, which closed what passed its connection limits;
  // the server never held more than those allow. (Headers past a connection's memory
  // are refused with 431, in the server's own tests: here the huge headers may only
  // wait in the kernel's backlog while the slow scrapers hold every place.)
  EXPECT_GT(slow.opened.load() + many.opened.load() + huge.opened.load(), 0);
  EXPECT_GT(many.closed_by_server.load() + slow.closed_by_server.load(), 0);
  EXPECT_LE(peak_descriptors, descriptors + METRICS_CONNECTIONS + 4);

  // Idle connections time out (5 s): an honest scrape is answered again soon after.
  int status = 0;
  for (int i = 0; i < 150 && status != 200; ++i) {
    status = scrape_status(metrics_port);
    if (status != 200) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 200);
  EXPECT_EQ(server.stop(), 0) << server.err();
}

}  // namespace

}  // namespace tarvik_hostile
