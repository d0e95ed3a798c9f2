#include "network/server_choice.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>

#include "client_limits.h"
#include "network/failure_diagnosis.h"
#include "network/latency_probe.h"
#include "process/background_call.h"
#include "process/interrupt.h"
#include "tarvik.h"
#include "unique_fd.h"

namespace tarvik::cli {
namespace {

// What the probing threads share with the command's thread. Held by shared pointers,
// so that a thread left running after an interrupt never writes into freed memory.
struct choice_pool {
  std::vector<target> servers;
  address_family family = address_family::any;
  std::mutex mutex;
  std::size_t next = 0;
  std::vector<chosen_server> placed;
  std::vector<server_candidate> candidates;
  std::vector<bool> done;
  unique_fd ready_fd;  // an eventfd, written once per finished candidate
};

// The latency of one server as the library's ping counts it: connection set-up plus the
// exchange, the mean of the probes; the first failure ends it.
void probe_candidate(const target &server, address_family family, chosen_server &placed,
                     server_candidate &candidate) {
  placed = place_server(server, family);
  candidate.host = server.host;
  candidate.label = host_port_label(server.host, server.port);
  candidate.address = placed.address;
  if (placed.address.empty()) {
    candidate.error = placed.cause;
    candidate.fault = error_kind::resolve;
    return;
  }
  const probe_address to = resolve_probe_address(placed.address, server.port);
  if (!to.endpoint) {
    candidate.error = to.error;
    candidate.fault = error_kind::resolve;
    return;
  }
  double total_ms = 0.0;
  for (int i = 0; i < CHOICE_PROBES; ++i) {
    std::optional<probe_sample> sample =
        probe_exchange(*to.endpoint, -1, std::chrono::steady_clock::now());
    if (!sample) {
      candidate.error = "cancelled";
      candidate.fault = error_kind::cancelled;
      return;
    }
    if (!sample->ok) {
      candidate.error = sample->error;
      candidate.fault = sample->fault;
      return;
    }
    total_ms += sample->connect_ms + sample->reply_ms;
  }
  candidate.ping_ms = total_ms / CHOICE_PROBES;
}

void probe_from_pool(const std::shared_ptr<choice_pool> &pool) {
  for (;;) {
    std::size_t index = 0;
    {
      std::lock_guard<std::mutex> lock(pool->mutex);
      if (pool->next >= pool->servers.size() || interrupt_watch::interrupted()) return;
      index = pool->next++;
    }
    chosen_server placed;
    server_candidate candidate;
    probe_candidate(pool->servers[index], pool->family, placed, candidate);
    {
      std::lock_guard<std::mutex> lock(pool->mutex);
      pool->placed[index] = placed;
      pool->candidates[index] = candidate;
      pool->done[index] = true;
    }
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(pool->ready_fd.get(), &one, sizeof one);
  }
}

// Blocks until a candidate finished or an interrupt came.
void wait_for_candidates(const choice_pool &pool) {
  pollfd fds[2] = {{pool.ready_fd.get(), POLLIN, 0}, {interrupt_watch::fd(), POLLIN, 0}};
  if (poll(fds, 2, -1) > 0 && fds[0].revents != 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t got = read(pool.ready_fd.get(), &count, sizeof count);
  }
}

std::shared_ptr<choice_pool> make_pool(const std::vector<target> &servers, address_family family) {
  auto pool = std::make_shared<choice_pool>();
  pool->servers = servers;
  pool->family = family;
  pool->placed.resize(servers.size());
  pool->candidates.resize(servers.size());
  pool->done.assign(servers.size(), false);
  pool->ready_fd.reset(eventfd(0, EFD_CLOEXEC));
  if (!pool->ready_fd) throw std::system_error(errno, std::generic_category(), "eventfd");
  return pool;
}

// Probes the candidates, CHOICE_AT_ONCE at a time, and shows each as it finishes; ends
// when all have, or at an interrupt once every worker has ended.
void probe_candidates(const std::shared_ptr<choice_pool> &pool, output &out) {
  const std::size_t count = pool->servers.size();
  candidate_progress progress{0, static_cast<int>(count)};
  out.candidates_probing(progress);
  std::vector<std::unique_ptr<background_call>> workers;
  std::size_t at_once = std::min<std::size_t>(CHOICE_AT_ONCE, count);
  for (std::size_t i = 0; i < at_once; ++i)
    workers.push_back(std::make_unique<background_call>([pool] { probe_from_pool(pool); }));

  std::vector<bool> shown(count, false);
  while (progress.done < progress.total && !interrupt_watch::interrupted()) {
    wait_for_candidates(*pool);
    std::lock_guard<std::mutex> lock(pool->mutex);
    for (std::size_t i = 0; i < count; ++i) {
      if (!pool->done[i] || shown[i]) continue;
      shown[i] = true;
      ++progress.done;
      out.candidate_probed(pool->candidates[i], progress);
    }
  }
  // Every worker has ended or ends within the grace: the probes watch the interrupt.
  for (std::unique_ptr<background_call> &worker : workers) worker->wait();
}

// The candidate with the lowest latency (its index in *fastest), with every candidate in
// the given order (those an interrupt left unprobed said so); the first server when none
// answered.
chosen_server pick_fastest(choice_pool &pool, std::optional<std::size_t> *fastest) {
  const std::vector<target> &servers = pool.servers;
  chosen_server best;
  best.host = servers.front().host;
  best.port = servers.front().port;
  std::vector<server_candidate> candidates;
  std::optional<double> best_ms;
  std::size_t best_index = 0;
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    for (std::size_t i = 0; i < servers.size(); ++i) {
      server_candidate candidate = pool.candidates[i];
      if (!pool.done[i]) {
        candidate.host = servers[i].host;
        candidate.label = host_port_label(servers[i].host, servers[i].port);
        candidate.error = "not probed: cancelled";
        candidate.fault = error_kind::cancelled;
      }
      if (candidate.ping_ms && (!best_ms || *candidate.ping_ms < *best_ms)) {
        best_ms = candidate.ping_ms;
        best_index = i;
      }
      candidates.push_back(candidate);
    }
    if (best_ms) best = pool.placed[best_index];
  }
  if (best_ms) *fastest = best_index;
  best.candidates = std::move(candidates);
  return best;
}

// The choice's end: the words for one that was cancelled or found no server, else the
// fastest candidate marked as the one chosen.
void conclude(chosen_server &best, std::optional<std::size_t> fastest) {
  std::vector<server_candidate> &candidates = best.candidates;
  if (interrupt_watch::interrupted()) {
    best.error = TARVIK_ERR_CANCELLED;
    best.fault = error_kind::cancelled;
  } else if (!fastest) {
    best.error = "no server answered";
    best.cause = "none of the " + std::to_string(candidates.size()) + " servers answered a probe";
    // When they all failed the same way, that is the kind of the failure.
    bool alike = std::all_of(candidates.begin(), candidates.end(), [&](const server_candidate &c) {
      return c.fault == candidates.front().fault;
    });
    best.fault = alike ? candidates.front().fault : error_kind::other;
  }
  if (fastest && !interrupt_watch::interrupted()) candidates[*fastest].chosen = true;
}

}  // namespace

chosen_server place_server(const target &server, address_family family) {
  chosen_server placed;
  placed.host = server.host;
  placed.port = server.port;
  resolution found = resolve_host(server.host, family);
  if (found.addresses.empty()) {
    // The library's word for it, and the resolver's reason in the command's.
    placed.error = TARVIK_ERR_DNS_FAILED;
    placed.cause = "cannot resolve " + server.host + ": " + found.error;
    placed.fault = error_kind::resolve;
    return placed;
  }
  placed.address = found.addresses.front();
  if (found.addresses.size() == 1) return placed;
  // As the library would, the addresses are tried in the resolver's order; the first
  // that accepts is the one the tests use.
  for (const std::string &address : found.addresses) {
    if (try_connect(address, server.port, CONNECT_TIMEOUT_MS).empty()) {
      placed.address = address;
      break;
    }
    if (interrupt_watch::interrupted()) break;
  }
  return placed;
}

chosen_server choose_server(const std::vector<target> &servers, address_family family,
                            output &out) {
  std::shared_ptr<choice_pool> pool = make_pool(servers, family);
  probe_candidates(pool, out);
  std::optional<std::size_t> fastest;
  chosen_server best = pick_fastest(*pool, &fastest);
  conclude(best, fastest);
  return best;
}

}  // namespace tarvik::cli
