// The three exchanges, driven step by step on a non-blocking socket: read the request,
// then answer a ping, stream a download or swallow an upload. Each call does what the
// socket allows now and says what the worker should do next; timers, lists and
// closing stay with the worker.
#ifndef TARVIK_SERVER_CORE_EXCHANGE_H
#define TARVIK_SERVER_CORE_EXCHANGE_H

#include <cstddef>
#include <span>

#include "capped_buffers.h"
#include "connection.h"
#include "pipe_pool.h"
#include "queue_budget.h"
#include "server_clock.h"

namespace tarvik::server {

struct exchange_context {
  pipe_pool *pipes = nullptr;
  bool use_splice = true;
  double rate_cap_mbps = 0.0;
  // Most bytes one stream moves before the worker turns to the others.
  std::size_t turn_budget = 0;
  // Unsent bytes a download socket may hold (TCP_NOTSENT_LOWAT) at most; 0: the
  // kernel's own. The budget, when there is one, makes it smaller as it fills.
  int unsent_limit = 0;
  // Where every download counts what its socket holds queued; none: no budget.
  queue_budget *budget = nullptr;
  // The buffers of capped streams; none set when there is no cap.
  capped_buffers buffers;
  // Scratch space for the plain upload path; its contents are thrown away.
  std::span<unsigned char> scratch;
};

enum class next_step {
  wait,    // nothing more until the next event
  again,   // more can be done right away; come back after serving the others
  pace,    // a paced stream is ahead of its schedule; come back at pace_at
  finish,  // close the connection
};

struct step_result {
  next_step next = next_step::wait;
  const char *end = nullptr;  // for finish: how the connection ended
};

// End words as they appear in the log.
inline constexpr const char *END_DONE = "done";
inline constexpr const char *END_CLOSED = "closed";          // client left before its request was complete
inline constexpr const char *END_RESET = "reset";            // connection reset before the exchange was complete
inline constexpr const char *END_ENDED = "ended";            // an upload its client ended with a reset
inline constexpr const char *END_INVALID = "invalid";        // unknown first byte
inline constexpr const char *END_ERROR = "error";            // any other socket error
inline constexpr const char *END_EXCESS = "excess";          // bytes after a complete probe request
inline constexpr const char *END_TIMEOUT = "timeout";        // request (or closing after a ping) too slow
inline constexpr const char *END_STALLED = "stalled";        // a stream that stopped moving
inline constexpr const char *END_STREAM_LIMIT = "stream_limit";
inline constexpr const char *END_LIMIT_TOTAL = "limit_total";
inline constexpr const char *END_LIMIT_ADDRESS = "limit_per_address";
inline constexpr const char *END_LIMIT_NETWORK = "limit_per_network";  // an IPv6 /48
inline constexpr const char *END_LIMIT_QUEUE = "limit_queue_budget";  // a download refused
inline constexpr const char *END_STOPPED = "stopped";        // the server stopped
inline constexpr const char *END_EVICTED = "evicted";        // closed, still waiting for its request
                                                             // or its client's close after a probe
                                                             // reply, to make room at a limit

// Moves the connection on as far as its socket allows.
step_result advance(connection &c, exchange_context &ctx, time_ns now);

}  // namespace tarvik::server

#endif
