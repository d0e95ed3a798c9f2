// Hostile clients of the server. Each attacker runs on a thread of its own, from a
// loopback source address of its own (127.0.0.x), until its deadline; every loop is
// bounded in count as well as in time. The counts they keep show that the attack
// really happened and that the server answered it as its limits say.
#ifndef TARVIK_TESTS_HOSTILE_ATTACKERS_H
#define TARVIK_TESTS_HOSTILE_ATTACKERS_H

#include <atomic>
#include <chrono>
#include <string>

namespace tarvik_hostile {

using attack_clock = std::chrono::steady_clock;

struct attack_target {
  int port = 0;
  std::string source;  // the attacker's own loopback address
  attack_clock::time_point deadline;
};

struct attack_counts {
  std::atomic<long> opened{0};   // connections that completed
  std::atomic<long> refused{0};  // connection attempts that did not complete
  std::atomic<long> closed_by_server{0};
  std::atomic<long> held_most{0};  // most connections held open at one moment
  // Connections still open at the end, once the server has had a moment to close what
  // it does not admit: what the server really let in.
  std::atomic<long> held_at_end{0};
};

// Opens up to `count` connections that send nothing, or only the start of a probe
// request, and holds them; each one the server closes is opened again.
void slowloris(const attack_target &t, int count, attack_counts *c);

// Opens connections as fast as it can, up to `count` held at once, far past the
// per-address limit, and counts how many the server closes at once.
void flood(const attack_target &t, int count, attack_counts *c);

// Starts probes, downloads and uploads and resets them (SO_LINGER 0) at a random
// moment, again and again.
void reset_mid_stream(const attack_target &t, unsigned seed, attack_counts *c);

// Sends garbage, unknown request codes and partial probes, then closes or lingers.
void garbage_and_partial(const attack_target &t, unsigned seed, attack_counts *c);

// Requests `count` downloads and never reads them, and as many uploads that never end;
// the server's stream limit has to end them.
void never_reading(const attack_target &t, int count, attack_counts *c);

}  // namespace tarvik_hostile

#endif
