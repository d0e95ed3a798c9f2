// Hostile clients against the real tarvik-server, all at once: thousands of idle
// connections, a flood far past the per-address limit, resets in the middle of
// streams, garbage and partial requests, downloads that are never read and uploads
// that never end. Meanwhile a well-behaved client (the library) keeps probing. The
// server must stay up, every probe must succeed, memory must stay within what the
// limits imply, and the server's descriptors and threads must come back to where they
// started.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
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

// The limits the server runs with here; the attack is sized against them.
inline constexpr int MAX_CONNECTIONS = 4000;
inline constexpr int MAX_PER_ADDRESS = 400;
inline constexpr int STREAM_LIMIT_MS = 2000;
inline constexpr int REQUEST_TIMEOUT_MS = 1000;
inline constexpr auto ATTACK_LENGTH = 6s;
// What the limits imply for the server's memory: its connection pool can grow to
// MAX_CONNECTIONS slots, each well under this, plus a fixed allowance for the
// allocator, and under a sanitizer for its shadow memory and quarantine. Every other
// connection of the attack (hundreds of thousands) must cost nothing that stays.
inline constexpr long KIB_PER_CONNECTION = 2;
#ifdef TARVIK_HOSTILE_SANITIZED
inline constexpr long FIXED_ALLOWANCE_KIB = 64 * 1024;
#else
inline constexpr long FIXED_ALLOWANCE_KIB = 8 * 1024;
#endif
// A probe that takes longer than this under attack has been starved.
inline constexpr double PROBE_LIMIT_MS = 1000.0;

struct latency {
  std::vector<double> ms;
  int failures = 0;
  std::string last_failure;

  double percentile(int p) const {
    if (ms.empty()) return -1.0;
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, sorted.size() * static_cast<std::size_t>(p) / 100)];
  }
};

void probe_once(int port, latency *l) {
  const double r = tarvik_ping("127.0.0.1", port, 1);
  if (r < 0.0) {
    ++l->failures;
    l->last_failure = tarvik_last_error();
  } else {
    l->ms.push_back(r);
  }
}

// Polls until the server holds `expected` descriptors again, for at most `limit`.
int settle_descriptors(pid_t pid, int expected, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int now = descriptor_count(pid);
  while (now != expected && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    now = descriptor_count(pid);
  }
  return now;
}

// Fills every worker's pool of idle pipes: many uploads at once (the streams that read
// through a pipe), each a few bytes long. The pools keep their pipes, so the descriptor
// count taken afterwards is the one the server must come back to.
void warm_up(int port) {
  std::vector<tarvik::unique_fd> streams;
  for (int i = 0; i < 80; ++i) {
    tarvik::unique_fd fd = connect_loopback(port);
    if (!fd) continue;
    const char request[] = "U0123456789";
    send(fd.get(), request, sizeof request - 1, MSG_NOSIGNAL);
    streams.push_back(std::move(fd));
  }
  // Held open together for a moment, so that every upload has taken its pipe.
  std::this_thread::sleep_for(200ms);
  streams.clear();
  for (int i = 0; i < 20; ++i) tarvik_ping("127.0.0.1", port, 1);
}

std::vector<std::string> server_arguments(int max_connections, int max_per_address) {
  return {"--listen",
          "127.0.0.1",
          "--port",
          "0",
          "--workers",
          "2",
          "--quiet",
          "--max-connections",
          std::to_string(max_connections),
          "--max-per-address",
          std::to_string(max_per_address),
          "--count-loopback",
          "--max-stream-ms",
          std::to_string(STREAM_LIMIT_MS),
          "--request-timeout-ms",
          std::to_string(REQUEST_TIMEOUT_MS)};
}

struct attacker {
  const char *name;
  std::string source;
  std::function<void(const attack_target &, attack_counts *)> run;
  attack_counts counts;
  std::thread thread;
};

void launch(std::vector<std::unique_ptr<attacker>> &attackers, int port,
            attack_clock::time_point deadline) {
  for (auto &a : attackers) {
    attack_target t{port, a->source, deadline};
    attacker *self = a.get();
    a->thread = std::thread([self, t] { self->run(t, &self->counts); });
    name_peer_thread(a->thread.native_handle(), "attack");
  }
}

void print_counts(const std::vector<std::unique_ptr<attacker>> &attackers) {
  for (const auto &a : attackers) {
    std::printf("  %-20s from %-10s opened %6ld, not completed %5ld, closed by the server %6ld, "
                "most held %5ld, held at the end %5ld\n",
                a->name, a->source.c_str(), a->counts.opened.load(), a->counts.refused.load(),
                a->counts.closed_by_server.load(), a->counts.held_most.load(),
                a->counts.held_at_end.load());
  }
}

TEST(server_under_attack, keeps_serving_a_well_behaved_client) {
  server_program server(TARVIK_SERVER_PROGRAM, server_arguments(MAX_CONNECTIONS, MAX_PER_ADDRESS));
  ASSERT_GT(server.port(), 0) << "the server did not report its port; it wrote: " << server.err();
  const int port = server.port();
  warm_up(port);
  std::this_thread::sleep_for(200ms);
  const int descriptors = descriptor_count(server.pid());
  const int threads = thread_count(server.pid());
  const long memory = resident_kib(server.pid());

  latency quiet;
  for (int i = 0; i < 300; ++i) probe_once(port, &quiet);

  std::vector<std::unique_ptr<attacker>> attackers;
  auto add = [&](const char *name, const char *source,
                 std::function<void(const attack_target &, attack_counts *)> run) {
    auto a = std::make_unique<attacker>();
    a->name = name;
    a->source = source;
    a->run = std::move(run);
    attackers.push_back(std::move(a));
  };
  const int idle_per_address = MAX_PER_ADDRESS - 10;
  for (const char *source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    add("slowloris", source,
        [=](const attack_target &t, attack_counts *c) { slowloris(t, idle_per_address, c); });
  }
  add("flood", "127.0.0.5",
      [](const attack_target &t, attack_counts *c) { flood(t, 2 * MAX_PER_ADDRESS, c); });
  add("reset mid-stream", "127.0.0.6",
      [](const attack_target &t, attack_counts *c) { reset_mid_stream(t, 6, c); });
  add("garbage, partial", "127.0.0.7",
      [](const attack_target &t, attack_counts *c) { garbage_and_partial(t, 7, c); });
  add("never reading", "127.0.0.8",
      [](const attack_target &t, attack_counts *c) { never_reading(t, 40, c); });

  const auto deadline = attack_clock::now() + ATTACK_LENGTH;
  launch(attackers, port, deadline);
  latency attacked;
  long peak_memory = memory;
  int peak_descriptors = descriptors;
  for (int i = 0; i < 100000 && attack_clock::now() < deadline; ++i) {
    probe_once(port, &attacked);
    if (i % 10 == 0) {
      peak_memory = std::max(peak_memory, resident_kib(server.pid()));
      peak_descriptors = std::max(peak_descriptors, descriptor_count(server.pid()));
    }
  }
  for (auto &a : attackers) a->thread.join();
  const bool up = server.running();

  std::printf("probes without attack: %zu, p50 %.3f ms, p99 %.3f ms\n", quiet.ms.size(),
              quiet.percentile(50), quiet.percentile(99));
  std::printf("probes under attack:   %zu, p50 %.3f ms, p99 %.3f ms, %d failed\n",
              attacked.ms.size(), attacked.percentile(50), attacked.percentile(99),
              attacked.failures);
  std::printf("server: descriptors %d at the start, %d at most; resident memory %ld KiB at the "
              "start, %ld KiB at most\n",
              descriptors, peak_descriptors, memory, peak_memory);
  print_counts(attackers);

  ASSERT_TRUE(up) << "the server died under attack: " << server.err();
  EXPECT_EQ(quiet.failures, 0) << quiet.last_failure;
  EXPECT_EQ(attacked.failures, 0) << attacked.last_failure;
  EXPECT_GT(attacked.ms.size(), 10u) << "the well-behaved client hardly got to measure";
  EXPECT_LT(attacked.percentile(99), PROBE_LIMIT_MS);
  // The attack happened as planned, and the server answered it as its limits say.
  for (const auto &a : attackers) EXPECT_GT(a->counts.opened.load(), 0) << a->name;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_GE(attackers[i]->counts.closed_by_server.load(), idle_per_address)
        << "idle connections must be closed by the request time-out";
  }
  EXPECT_LE(attackers[3]->counts.held_at_end.load(), MAX_PER_ADDRESS)
      << "the server let in more connections from one address than its limit allows";
  EXPECT_GT(attackers[3]->counts.closed_by_server.load(), 0);
  EXPECT_GT(attackers[5]->counts.closed_by_server.load(), 0) << "garbage must be closed at once";
  EXPECT_LE(peak_descriptors, descriptors + MAX_CONNECTIONS);
  EXPECT_LE(peak_memory - memory, FIXED_ALLOWANCE_KIB + KIB_PER_CONNECTION * MAX_CONNECTIONS);

  // Afterwards: every connection of the attack has gone, and the client measures as before.
  EXPECT_EQ(
      settle_descriptors(server.pid(), descriptors, std::chrono::milliseconds(3 * STREAM_LIMIT_MS)),
      descriptors);
  EXPECT_EQ(thread_count(server.pid()), threads);
  latency after;
  for (int i = 0; i < 20; ++i) probe_once(port, &after);
  EXPECT_EQ(after.failures, 0) << after.last_failure;
  EXPECT_GE(tarvik_download("127.0.0.1", port, 200), 0.0) << tarvik_last_error();
  EXPECT_EQ(server.stop(), 0) << "the server did not end cleanly: " << server.err();
}

TEST(server_under_attack, closes_what_passes_the_total_limit_and_recovers) {
  constexpr int total = 300;
  server_program server(TARVIK_SERVER_PROGRAM, server_arguments(total, 0));
  ASSERT_GT(server.port(), 0) << "the server did not report its port; it wrote: " << server.err();
  const int port = server.port();
  warm_up(port);
  std::this_thread::sleep_for(200ms);
  const int descriptors = descriptor_count(server.pid());
  const int threads = thread_count(server.pid());

  std::vector<std::unique_ptr<attacker>> attackers;
  for (const char *source : {"127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13"}) {
    auto a = std::make_unique<attacker>();
    a->name = "flood";
    a->source = source;
    a->run = [](const attack_target &t, attack_counts *c) { flood(t, 200, c); };
    attackers.push_back(std::move(a));
  }
  launch(attackers, port, attack_clock::now() + 3s);
  for (auto &a : attackers) a->thread.join();
  print_counts(attackers);

  ASSERT_TRUE(server.running()) << server.err();
  long closed = 0;
  long admitted = 0;
  for (const auto &a : attackers) {
    closed += a->counts.closed_by_server.load();
    admitted += a->counts.held_at_end.load();
  }
  EXPECT_GT(closed, 0) << "800 connections against a limit of 300: some must be closed";
  EXPECT_LE(admitted, total) << "the server let in more connections than its total limit";
  EXPECT_EQ(
      settle_descriptors(server.pid(), descriptors, std::chrono::milliseconds(3 * STREAM_LIMIT_MS)),
      descriptors);
  EXPECT_EQ(thread_count(server.pid()), threads);
  latency after;
  for (int i = 0; i < 20; ++i) probe_once(port, &after);
  EXPECT_EQ(after.failures, 0) << after.last_failure;
  EXPECT_EQ(server.stop(), 0) << server.err();
}

}  // namespace

}  // namespace tarvik_hostile
