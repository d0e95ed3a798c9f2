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
  std::atomic<std::uint64_t> refused_total{0};         // the connection limit
  std::atomic<std::uint64_t> refused_per_address{0};   // the per-address limit
  std::atomic<std::uint64_t> refused_per_network{0};   // the limit of an IPv6 /48
  std::atomic<std::uint64_t> refused_descriptors{0};   // out of descriptors
  std::atomic<std::uint64_t> refused_queue_budget{0};  // a download past the queue budget
  std::atomic<std::uint64_t> evicted_total{0};
  std::atomic<std::uint64_t> evicted_per_address{0};
  std::atomic<std::uint64_t> evicted_per_network{0};
  std::atomic<std::uint64_t> evicted_queue_budget{0};  // downloads that took nothing for a while

  // Finished connections by exchange and end (indexed by their kinds), the payload
  // bytes moved (a stream's as it moves, a probe reply's when it ends), the streams
  // running now, and the time
  // from a complete probe request to its reply written, in the buckets of
  // PROBE_BUCKETS_NS.
  std::atomic<std::uint64_t> connections[EXCHANGE_KINDS][END_KINDS]{};
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> bytes_received{0};
  std::atomic<std::int64_t> downloads_running{0};
  std::atomic<std::int64_t> uploads_running{0};
  std::atomic<std::uint64_t> probe_buckets[PROBE_BUCKETS + 1]{};  // the last: above every bucket
  std::atomic<std::uint64_t> probe_ns_sum{0};

  // Only the worker that owns the counts adds; one writer, so a load and a store do.
  static void add(std::atomic<std::uint64_t> &count, std::uint64_t n = 1) {
    count.store(count.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }

  static void add_signed(std::atomic<std::int64_t> &gauge, std::int64_t n) {
    gauge.store(gauge.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }

  void count_probe(std::int64_t ns) {
    std::size_t bucket = 0;
    while (bucket < PROBE_BUCKETS && ns > PROBE_BUCKETS_NS[bucket]) {
      ++bucket;
    }
    add(probe_buckets[bucket]);
    add(probe_ns_sum, static_cast<std::uint64_t>(ns < 0 ? 0 : ns));
  }

  // The payload a connection has moved so far, `total`, of which `counted` was added
  // before: only what is new is added, and `counted` moves on to `total`. A running
  // stream is counted this way as it moves, so that a rate read from the counter
  // follows a long stream instead of jumping at its end.
  void count_moved(exchange_kind exchange, std::uint64_t total, std::uint64_t &counted) {
    if (total <= counted) {
      return;
    }
    if (exchange == exchange_kind::upload) {
      add(bytes_received, total - counted);
    } else if (exchange == exchange_kind::probe || exchange == exchange_kind::download) {
      add(bytes_sent, total - counted);
    }
    counted = total;
  }

  // A connection that ended: its exchange, how it ended and the payload bytes it moved
  // in all, of which `counted` were added while it ran.
  void count_end(exchange_kind exchange, end_kind end, std::uint64_t bytes,
                 std::uint64_t counted = 0) {
    add(connections[static_cast<std::size_t>(exchange)][static_cast<std::size_t>(end)]);
    count_moved(exchange, bytes, counted);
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
    for (std::size_t e = 0; e < EXCHANGE_KINDS; ++e) {
      for (std::size_t w = 0; w < END_KINDS; ++w) {
        sum->connections[e][w] += connections[e][w].load(std::memory_order_relaxed);
      }
    }
    sum->bytes_sent += bytes_sent.load(std::memory_order_relaxed);
    sum->bytes_received += bytes_received.load(std::memory_order_relaxed);
    sum->downloads_running += downloads_running.load(std::memory_order_relaxed);
    sum->uploads_running += uploads_running.load(std::memory_order_relaxed);
    for (std::size_t b = 0; b <= PROBE_BUCKETS; ++b) {
      sum->probe_buckets[b] += probe_buckets[b].load(std::memory_order_relaxed);
    }
    sum->probe_ns_sum += probe_ns_sum.load(std::memory_order_relaxed);
  }
};

}  // namespace tarvik::server

#endif
