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
#include "download_budget.h"
#include "server_clock.h"

namespace tarvik::server {

struct exchange_context {
  pipe_pool *pipes = nullptr;
  bool use_splice = true;
  double rate_cap_mbps = 0.0;
  // Most bytes one stream moves before the worker turns to the others.
  std::size_t turn_budget = 0;
  // The worker's part of the queue budget: each download's unsent limit, and what a
  // download counted in the budget may write; none: the kernel's own limits.
  download_budget *budget = nullptr;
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
  end_kind end = end_kind::error;  // for finish: how the connection ended
};

// Moves the connection on as far as its socket allows.
step_result advance(connection &c, exchange_context &ctx, time_ns now);

}  // namespace tarvik::server

#endif
