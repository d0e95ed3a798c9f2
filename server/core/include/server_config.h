// What a server is set up with and what it reports: the limits, the configuration and
// the records of finished connections and events. The workers take their settings from
// here; server.h adds the server itself.
#ifndef TARVIK_SERVER_CORE_SERVER_CONFIG_H
#define TARVIK_SERVER_CORE_SERVER_CONFIG_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "connection_kinds.h"
#include "wire_protocol.h"

namespace tarvik::server {

// Limits that protect the operator. A newcomer at one takes the place of an idle
// connection (evicted, and logged), or is refused and logged when none is idle; the
// others keep being served. 0 turns a limit off where noted.
struct limits {
  int max_connections = 20000;                  // open connections in total; lowered at start to
                                                // what the open-file limit allows (0: just that)
  int max_per_address = 64;                     // open connections from one client address (IPv6:
                                                // one /64 network); 0: unlimited
  int max_per_network = 256;                    // open connections from one IPv6 /48, so that a
                                                // holder of its 65,536 /64s cannot take every
                                                // slot; 0: unlimited
  int max_stream_ms = DEFAULT_STREAM_LIMIT_MS;  // longest download or upload; 0: unlimited
  int request_timeout_ms = 5000;                // time a new connection has to send its request,
                                                // from accept; a probe client then has
                                                // PROBE_LINGER_MS to close after the reply, or
                                                // what is left of this
  int stall_timeout_ms = 5000;                  // a download whose client acknowledges, or an
                                                // upload that delivers, less than
                                                // STALL_FLOOR_BYTES_PER_S over this time is reset;
                                                // 0: never
  double rate_cap_mbps = 0.0;                   // per-stream cap in Mbit/s, paced; 0: none, else
                                                // MIN_RATE_CAP_MBPS to MAX_RATE_CAP_MBPS
  bool exempt_loopback = true;                  // loopback clients are not counted per address
  std::int64_t queue_budget_bytes = 0;          // stream data all downloads' sockets may hold
                                                // queued together; 0: a quarter of tcp_mem's
                                                // first figure, read at start
};

// The slowest a stream may be and still be kept, as a rate (4 kbit/s): half the
// slowest reader kept (8 kbit/s), so that an honest client that slow keeps its stream
// through slow start and a lost segment or two, and far above a client that only
// pretends to read. It is counted over every stall_timeout_ms, in what was delivered:
// what a download's client acknowledged, what an upload's server received. A download
// below it whose client's window is open, its data waiting on the line (an outage, a
// lossy line in retransmission back-off), is kept for a while longer.
inline constexpr std::uint64_t STALL_FLOOR_BYTES_PER_S = 500;

// What a stream must deliver in one stall check of `stall_timeout_ms`; at least one byte.
constexpr std::uint64_t stall_floor_bytes(int stall_timeout_ms) {
  const auto ms = static_cast<std::uint64_t>(stall_timeout_ms > 0 ? stall_timeout_ms : 0);
  const std::uint64_t bytes = STALL_FLOOR_BYTES_PER_S * ms / 1000;
  return bytes > 0 ? bytes : 1;
}

// Limits in time that the help and the manual state, in milliseconds; the workers keep
// them as durations (NS_PER_MS times these).
// How long a probe client has to close after its reply, at most.
inline constexpr int PROBE_LINGER_MS = 1000;
// How long a stream below the stall floor is kept more while its data waits on the line
// (a download) or its segments arrive behind a hole (an upload).
inline constexpr int LINE_GRACE_MS = 20000;
// How long a download's client must have taken nothing for its download to give its
// room in a full queue budget to a newcomer.
inline constexpr int IDLE_DOWNLOAD_MS = 2000;

// The rate caps the pacer takes (below that its schedule runs out of range); start()
// refuses others.
inline constexpr double MIN_RATE_CAP_MBPS = 0.1;
inline constexpr double MAX_RATE_CAP_MBPS = 1e7;
// The lowest cap moves at least twice the stall floor, so a paced stream is never
// taken for stalled.
static_assert(MIN_RATE_CAP_MBPS * 1e6 / 8.0 >= 2.0 * STALL_FLOOR_BYTES_PER_S);

// One finished connection, as the log reports it.
struct connection_record {
  std::string client;  // address:port of the client
  exchange_kind exchange = exchange_kind::none;
  std::uint64_t bytes = 0;   // payload bytes delivered: received for an upload,
                             // acknowledged by the client for a download (not what was
                             // queued for it), reply bytes sent for a probe
  double duration_ms = 0.0;  // from accept to close
  // How it ended (see end_kind). A stream that ends with data still queued in its
  // socket, whichever way it ends, is reset, and keeps its end here.
  end_kind end = end_kind::error;
};

// Upper bounds of the probe time buckets: 10 us to 100 ms.
inline constexpr std::size_t PROBE_BUCKETS = 10;
inline constexpr std::int64_t PROBE_BUCKETS_NS[PROBE_BUCKETS] = {
    10000, 25000, 50000, 100000, 250000, 500000, 1000000, 5000000, 25000000, 100000000};

// What the server has counted since it started, summed over its workers: clients
// refused at accept, and clients closed to make room for a newcomer ("evicted"), by
// the limit that did it.
struct server_counts {
  std::uint64_t refused_total = 0;         // the connection limit ("limit_total")
  std::uint64_t refused_per_address = 0;   // the per-address limit ("limit_per_address")
  std::uint64_t refused_per_network = 0;   // the limit of an IPv6 /48 ("limit_per_network")
  std::uint64_t refused_descriptors = 0;   // out of descriptors
  std::uint64_t refused_queue_budget = 0;  // a download that would pass the queue budget
  std::uint64_t evicted_total = 0;         // evicted at the connection limit
  std::uint64_t evicted_per_address = 0;   // evicted at the per-address limit
  std::uint64_t evicted_per_network = 0;   // evicted at the limit of an IPv6 /48
  std::uint64_t evicted_queue_budget = 0;  // stalled downloads reset with the budget full,
                                           // for a newcomer from a source holding fewer
  // Refused downloads are counted in refused_queue_budget ("limit_queue_budget").
  std::uint64_t queued_bytes = 0;        // held in downloads' send queues right now
  std::uint64_t queue_budget_bytes = 0;  // the budget they share
  // Finished connections, indexed by exchange_kind and end_kind.
  std::uint64_t connections[EXCHANGE_KINDS][END_KINDS] = {};
  std::uint64_t bytes_sent = 0;      // payload of downloads as their clients take it, and
                                     // of probe replies when they end
  std::uint64_t bytes_received = 0;  // payload of uploads as it arrives
  std::int64_t downloads_running = 0;
  std::int64_t uploads_running = 0;
  std::uint64_t probe_buckets[PROBE_BUCKETS + 1] = {};  // not cumulative; the last: slower
  std::uint64_t probe_ns_sum = 0;
};

// What an operator-facing event is about, so that a program can pick the events it
// shows without reading their texts.
enum class event_kind {
  listening,      // from start(): "listening on ADDRESS:PORT", one per address and port
  limit_lowered,  // from start(): the connection limit lowered to what the open-file
                  // limit leaves room for
  queue_budget,   // from start(): the budget of queued stream data, and where it came from
  workers,        // from start(): how many workers run, and how many CPUs the process may use
  limit_reached,  // on a worker: a client refused by a connection limit or for lack of
                  // descriptors
  system_error,   // on a worker: a system call that failed (accept, epoll)
};

struct server_event {
  event_kind kind;
  std::string text;
};

struct config {
  std::vector<std::string> listen;          // addresses; empty: dual-stack on all addresses
  std::vector<int> ports = {DEFAULT_PORT};  // 0: a free port chosen by the kernel
  int workers = 0;  // event-loop threads; 0: one per CPU the process may use
  limits limit;
  bool use_splice = true;  // zero-copy data paths where the kernel has them
  // Called on a worker thread for every finished connection, refused ones included
  // (refused_by_limit(record.end)); empty: no log. Several workers may call
  // it at once. It must not call stop().
  std::function<void(const connection_record &)> on_connection;
  // Called for limit hits and failed system calls on the workers (at most once a
  // second per kind of report and worker, with a count of the ones left out), and from
  // start() for "listening on ADDRESS:PORT" and a lowered connection limit; empty:
  // silent. It must not call stop().
  std::function<void(const server_event &)> on_event;
};

}  // namespace tarvik::server

#endif
