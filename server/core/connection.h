// One client connection and where it stands in its exchange. Connections live in a
// worker's pool and are reused, so nothing here is allocated per connection.
#ifndef TARVIK_SERVER_CORE_CONNECTION_H
#define TARVIK_SERVER_CORE_CONNECTION_H

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "admission.h"
#include "connection_kinds.h"
#include "intrusive_list.h"
#include "pacer.h"
#include "pipe_pool.h"
#include "request_parser.h"
#include "server_clock.h"
#include "unique_fd.h"
#include "wire_protocol.h"

namespace tarvik::server {

// What an epoll event points at; the first member of everything in a worker's set.
enum class source_kind { wake, listener, connection, eviction_request };

struct event_source {
  explicit event_source(source_kind k) : kind(k) {}
  source_kind kind;
};

enum class phase {
  request,      // waiting for the request
  ping_reply,   // sending the 8 bytes back
  ping_linger,  // reply sent; waiting for the client to close
  download,     // streaming to the client
  upload,       // reading and discarding
  draining,     // a download past its time: the end of stream is queued after its data,
                // for the client to take before the socket is closed
};

// Everything a worker must do at a time of its own, in the order its deadlines hand
// them out: a connection's time-outs (the first four: a connection is on one of those
// lists at most), a stream's stall check and paced turn, the worker's own; `none`: no
// time-out.
enum class deadline_kind {
  request,
  linger,
  stream,
  drain,
  progress,
  pace,
  budget_sweep,
  resume_accept,
  quiet_count,
  none
};

class download_budget;

// A download's standing in the queue budget, which its worker's download_budget alone
// writes: whether it is counted there, what its socket held when last counted, its
// reservation in the budget (what the socket may hold) and what it is still owed of it
// (counted in an ended one's place), how long it last waited for room in it, the unsent
// limit it has now (a download not counted has one too), and what its client takes.
class budget_share {
 public:
  bool counted() const { return counted_; }
  int unsent_limit() const { return unsent_limit_; }
  // When its client was last seen to take data, at a count (0: never counted).
  time_ns delivered_at() const { return delivered_at_; }
  // What its client takes, in bytes a second.
  std::int64_t delivery_rate() const { return delivery_rate_; }
  // Its last turn found no room in the budget, and it waits for some.
  bool waits_for_room() const { return reserve_wait_ > 0; }

 private:
  friend class download_budget;
  bool counted_ = false;
  std::int64_t charged_ = 0;
  std::int64_t reserved_ = 0;
  std::int64_t owed_ = 0;
  time_ns reserve_wait_ = 0;
  int unsent_limit_ = 0;
  std::uint64_t delivered_seen_ = 0;  // at the last count, and when it last grew
  time_ns delivered_at_ = 0;
  // What its client takes, measured from a mark at least a short span old: it earns
  // the download its unsent limit.
  std::int64_t delivery_rate_ = 0;
  std::uint64_t rate_mark_bytes_ = 0;
  time_ns rate_mark_at_ = 0;
};

struct connection : event_source {
  connection() : event_source(source_kind::connection) {}

  unique_fd socket;
  sockaddr_storage peer{};
  admission_ticket ticket;
  bool ticket_passed = false;       // evicted: its place went to the newcomer, not back
  bool holds_stream_place = false;  // counted among the streams the total limit allows

  phase state = phase::request;
  request_parser parser;
  std::array<unsigned char, PING_REPLY_SIZE> reply{};
  std::size_t reply_sent = 0;
  exchange_kind exchange = exchange_kind::none;

  std::uint64_t bytes = 0;          // payload moved: reply bytes, sent or received stream bytes
  std::uint64_t bytes_counted = 0;  // of what it delivered, what the worker's counts hold
  time_ns accepted_at = 0;
  time_ns request_done_at = 0;  // a probe's, while its reply waits for room to be sent
  time_ns deadline = 0;         // of the timer list it is on

  splice_pipe pipe;  // zero-copy streams only
  std::size_t payload_offset = 0;
  pacer pace;
  time_ns pace_at = 0;  // when a paced stream may move again, or a top-up is due
  // Download top-ups (see exchange.cpp): when the next one is due (0: none planned),
  // how long the last wait was, and the clock and byte count when the socket last
  // said it was full.
  time_ns top_up_at = 0;
  time_ns top_up_wait = 0;
  bool topping_up = false;  // the next write is a top-up
  time_ns blocked_at = 0;
  std::uint64_t bytes_at_block = 0;
  std::size_t heap_index = SIZE_MAX;
  budget_share budget;  // a download's standing in the queue budget

  // Edge-triggered readiness as last seen: set by an event, cleared when a call says
  // it would block. Lets a stream that stopped for fairness or pacing pick up again
  // without a new event.
  bool readable = false;
  bool writable = false;
  bool peer_closed = false;  // the client sent its FIN, or the connection broke

  deadline_kind on_timer = deadline_kind::none;  // the time-out list it is on
  list_link<connection> timer_link;
  // The stall check of a stream: when it is due, and the byte count at the last one.
  time_ns progress_due = 0;
  std::uint64_t bytes_at_check = 0;
  // An upload's segments received out of order by the last check.
  std::uint32_t segments_at_check = 0;
  // When a stream last moved bytes (written for a download, received for an upload).
  time_ns moved_at = 0;
  // Since when a stream has been below the stall floor only because its data waits on
  // the line: a download's client's window open, an upload's segments arriving behind
  // a hole (0: it is not).
  time_ns line_held_since = 0;
  list_link<connection> progress_link;
  list_link<connection> ready_link;
  list_link<connection> free_link;
  // Admitted beyond the connection limit, while another worker is asked to evict one
  // of its idle connections for it; refused if that worker had none after all.
  list_link<connection> ahead_link;
};

}  // namespace tarvik::server

#endif
