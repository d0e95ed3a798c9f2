// What a worker counts for the operator: clients refused and evicted, by the limit
// that did it, and the stream data its sockets hold queued. Each worker writes only
// its own counts, with relaxed atomics, so that another thread (a report, a metrics
// page) reads them without a lock and without ever making a worker wait.
#ifndef TARVIK_SERVER_CORE_WORKER_COUNTS_H
#define TARVIK_SERVER_CORE_WORKER_COUNTS_H

#include <atomic>
#include <cstdint>

#include "server_config.h"

namespace tarvik::server {

struct worker_counts {
  std::atomic<std::uint64_t> refused_total{0};        // the connection limit
  std::atomic<std::uint64_t> refused_per_address{0};  // the per-address limit
  std::atomic<std::uint64_t> refused_per_network{0};  // the limit of an IPv6 /48
  std::atomic<std::uint64_t> refused_descriptors{0};  // out of descriptors
  std::atomic<std::uint64_t> refused_queue_budget{0}; // a download past the queue budget
  std::atomic<std::uint64_t> evicted_total{0};
  std::atomic<std::uint64_t> evicted_per_address{0};
  std::atomic<std::uint64_t> evicted_per_network{0};
  std::atomic<std::uint64_t> evicted_queue_budget{0};  // downloads that took nothing for a while

  // Only the worker that owns the counts adds; one writer, so a load and a store do.
  static void add(std::atomic<std::uint64_t> &count, std::uint64_t n = 1) {
    count.store(count.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }

  // Adds these counts to *sum.
  void add_to(server_counts *sum) const {
    sum->refused_total += refused_total.load(std::memory_order_relaxed);
    sum->refused_per_address += refused_per_address.load(std::memory_order_relaxed);
    sum->refused_descriptors += refused_descriptors.load(std::memory_order_relaxed);
    sum->refused_queue_budget += refused_queue_budget.load(std::memory_order_relaxed);
    sum->evicted_total += evicted_total.load(std::memory_order_relaxed);
    sum->evicted_per_address += evicted_per_address.load(std::memory_order_relaxed);
    sum->refused_per_network += refused_per_network.load(std::memory_order_relaxed);
    sum->evicted_per_network += evicted_per_network.load(std::memory_order_relaxed);
    sum->evicted_queue_budget += evicted_queue_budget.load(std::memory_order_relaxed);
  }
};

}  // namespace tarvik::server

#endif
