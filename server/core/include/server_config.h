// What a server is set up with and what it reports: the limits, the configuration and
// the records of finished connections and events. The workers take their settings from
// here; server.h adds the server itself.
#ifndef TARVIK_SERVER_CORE_SERVER_CONFIG_H
#define TARVIK_SERVER_CORE_SERVER_CONFIG_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "wire_protocol.h"

namespace tarvik::server {

// Limits that protect the operator. A client that reaches one is closed and logged;
// the others keep being served. 0 turns a limit off where noted.
struct limits {
  int max_connections = 20000;        // open connections in total; lowered at start to
                                      // what the open-file limit allows (0: just that)
  int max_per_address = 64;           // open connections from one client address (IPv6:
                                      // one /64 network); 0: unlimited
  int max_stream_ms = 60000;          // longest download or upload; 0: unlimited
  int request_timeout_ms = 5000;      // time a new connection has to send its request,
                                      // and a ping client to close after the reply
  int stall_timeout_ms = 5000;        // a download or upload that moves less than
                                      // STALL_FLOOR_BYTES in this time is closed; 0: never
  double rate_cap_mbps = 0.0;         // per-stream cap in Mbit/s, paced; 0: none, else
                                      // MIN_RATE_CAP_MBPS to MAX_RATE_CAP_MBPS
  bool exempt_loopback = true;        // loopback clients are not counted per address
};

// What a stream must move in every stall_timeout_ms to be kept: far below any real
// link (16 KiB in 5 s is 26 kbit/s), far above a client that only pretends to read.
inline constexpr std::uint64_t STALL_FLOOR_BYTES = 16384;

// The rate caps the pacer takes: below the floor a stream would be closed as stalled
// (and the pacer's schedule runs out of range); start() refuses others.
inline constexpr double MIN_RATE_CAP_MBPS = 0.1;
inline constexpr double MAX_RATE_CAP_MBPS = 1e7;

// One finished connection, as the log reports it.
struct connection_record {
  std::string client;        // address:port of the client
  char exchange;             // 'P', 'D', 'U', or '?' when no valid request came
  std::uint64_t bytes;       // payload bytes moved (received for 'U', sent for 'D',
                             // reply bytes for 'P')
  double duration_ms;        // from accept to close
  // How it ended: "done" (the exchange as the protocol has it; a download ends when
  // the client goes away), "closed" or "reset" (by the client before its exchange was
  // complete), "invalid" (unknown first byte), "excess" (a probe client that sent more
  // after its request), "timeout" (no full request in time, or a probe client that did
  // not close after the reply), "stalled" (a stream that stopped moving),
  // "stream_limit",
  // "limit_total", "limit_per_address", "stopped" (the server stopped) or "error".
  std::string end;
};

// What an operator-facing event is about, so that a program can pick the events it
// shows without reading their texts.
enum class event_kind {
  listening,      // from start(): "listening on ADDRESS:PORT", one per address and port
  limit_lowered,  // from start(): the connection limit lowered to what the open-file
                  // limit leaves room for
  limit_reached,  // on a worker: a client refused by a connection limit or for lack of
                  // descriptors
  system_error,   // on a worker: a system call that failed (accept, epoll)
};

struct server_event {
  event_kind kind;
  std::string text;
};

struct config {
  std::vector<std::string> listen;       // addresses; empty: dual-stack on all addresses
  std::vector<int> ports = {DEFAULT_PORT};     // 0: a free port chosen by the kernel
  int workers = 0;                       // event-loop threads; 0: one per core
  limits limit;
  bool use_splice = true;                // zero-copy data paths where the kernel has them
  // Called on a worker thread for every finished connection, refused ones included
  // (end "limit_total" or "limit_per_address"); empty: no log. Several workers may call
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
