#include "exchange.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "data_path.h"

namespace tarvik::server {

namespace {

// Download top-ups. The kernel reports a full send buffer writable again only once a
// third of it is free (sk_stream_write_space), while a blocking sender refills it
// whenever an acknowledgement frees any of it. On a path long enough that the send
// buffer is the window (1 Gbit/s at 80 ms with tcp_wmem's 4 MiB), waiting for that
// event leaves the buffer a third short for most of each round trip. So a stream that
// filled its buffer comes back, without an event, once it has likely delivered
// TOP_UP_BYTES at the rate it kept since it last filled it; on a short path the event
// comes first, and a stream slower than TOP_UP_BYTES per TOP_UP_LONGEST_WAIT is left
// to the event alone. A top-up that finds no room waits twice as long as the last,
// so a client that stopped reading costs a few calls before it is left to the event.
constexpr std::uint64_t TOP_UP_BYTES = 256 << 10;
constexpr time_ns TOP_UP_SHORTEST_WAIT = NS_PER_MS;
constexpr time_ns TOP_UP_LONGEST_WAIT = NS_PER_S;

step_result finish(end_kind end) { return {next_step::finish, end}; }

step_result wait() { return {next_step::wait}; }

// The end for a failed recv or send on a connection whose exchange is not over.
step_result socket_failure(int error) {
  if (error == ECONNRESET || error == EPIPE || error == ENOTCONN) {
    return finish(end_kind::reset);
  }
  return finish(end_kind::error);
}

// One non-blocking recv, repeated after an interruption. When the socket has nothing to
// read it clears c.readable (edge-triggered: the next event sets it again) and returns
// -1 with errno EAGAIN; any other error returns -1 with errno as recv left it.
ssize_t receive_some(connection &c, unsigned char *buffer, std::size_t length) {
  for (;;) {
    const ssize_t got = ::recv(c.socket.get(), buffer, length, MSG_DONTWAIT);
    if (got >= 0 || errno != EINTR) {
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        c.readable = false;
        errno = EAGAIN;
      }
      return got;
    }
  }
}

void begin_stream(connection &c, exchange_context &ctx, time_ns now, phase stream) {
  c.state = stream;
  c.blocked_at = now;
  c.bytes_at_block = c.bytes;
  if (stream == phase::download) {
    if (ctx.budget != nullptr) {
      ctx.budget->begin_download(c);
    }
  }
  if (stream == phase::download) {
    ctx.buffers.size_download(c.socket.get());
  } else {
    ctx.buffers.size_upload(c.socket.get());
  }
  if (stream == phase::upload && ctx.use_splice && ctx.pipes->null_sink() >= 0) {
    // Without a pipe (descriptor limit reached) the upload takes the plain path. A
    // download always sends from the shared payload block (see data_path.h).
    c.pipe = ctx.pipes->acquire();
  }
  c.pace.start(ctx.rate_cap_mbps, now, c.bytes);
}

step_result read_request(connection &c, exchange_context &ctx, time_ns now) {
  while (c.readable && c.state == phase::request) {
    // Never read past the request: a ping's 9 bytes, or the first byte otherwise.
    unsigned char chunk[PING_REQUEST_SIZE];
    const ssize_t got = receive_some(c, chunk, c.parser.bytes_wanted());
    if (got == 0) {
      return finish(end_kind::closed);
    }
    if (got < 0) {
      return c.readable ? socket_failure(errno) : wait();
    }
    const auto size = static_cast<std::size_t>(got);
    const parse_result parsed = c.parser.feed({chunk, size});
    switch (parsed.kind) {
      case request_kind::need_more:
        break;
      case request_kind::invalid:
        return finish(end_kind::invalid);
      case request_kind::ping:
        c.exchange = exchange_kind::probe;
        c.reply = c.parser.ping_payload();
        c.state = phase::ping_reply;
        break;
      case request_kind::download:
        c.exchange = exchange_kind::download;
        // Refused before the first byte, so that the client learns it at once.
        if (ctx.budget != nullptr && !ctx.budget->on_download_request(c, now)) {
          return finish(end_kind::limit_queue_budget);
        }
        begin_stream(c, ctx, now, phase::download);
        break;
      case request_kind::upload:
        c.exchange = exchange_kind::upload;
        c.bytes += size - parsed.consumed;  // payload that came with the request byte
        begin_stream(c, ctx, now, phase::upload);
        break;
    }
  }
  return wait();
}

step_result send_reply(connection &c) {
  while (c.reply_sent < c.reply.size()) {
    const ssize_t sent = ::send(c.socket.get(), c.reply.data() + c.reply_sent,
                                c.reply.size() - c.reply_sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      c.reply_sent += static_cast<std::size_t>(sent);
      c.bytes += static_cast<std::uint64_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      c.writable = false;
      return wait();
    }
    return socket_failure(sent < 0 ? errno : EPIPE);
  }
  c.state = phase::ping_linger;
  return wait();
}

// After the reply the client has nothing more to say: it closes, and the server closes
// after it (so that the client and not the server holds the TIME_WAIT). A client that
// sends anything more is not a probe client; it is closed at once, so that it can
// never keep the worker busy reading what it sends.
step_result linger(connection &c) {
  if (!c.readable) {
    return wait();
  }
  unsigned char one = 0;
  const ssize_t got = receive_some(c, &one, 1);
  if (got == 0) {
    return finish(end_kind::done);
  }
  if (got > 0) {
    return finish(end_kind::excess);
  }
  if (!c.readable) {
    return wait();
  }
  // The reply went out; a reset now changes nothing about the exchange.
  return finish(errno == ECONNRESET ? end_kind::done : end_kind::error);
}

// When a paced stream may move its next chunk: never now, even when rounding says so,
// so that the worker's round of paced streams always ends.
void next_turn(connection &c, time_ns now) {
  c.pace_at = std::max(c.pace.next_chunk_at(c.bytes), now + 1);
}

// The budget for this turn, or 0 with c.pace_at set when a paced stream must wait.
std::size_t turn_budget(connection &c, const exchange_context &ctx, time_ns now) {
  if (!c.pace.active()) {
    return ctx.turn_budget;
  }
  const std::size_t allowed = c.pace.allowance(now, c.bytes);
  if (allowed < c.pace.chunk()) {
    next_turn(c, now);
    return 0;
  }
  return std::min(allowed, ctx.turn_budget);
}

step_result after_transfer(connection &c, const io_outcome &out, bool download, time_ns now) {
  c.bytes += out.bytes;
  switch (out.status) {
    case io_status::budget_spent:
      if (c.pace.active()) {
        next_turn(c, now);
        return {next_step::pace};
      }
      return {next_step::again};
    case io_status::would_block:
      (download ? c.writable : c.readable) = false;
      return wait();
    case io_status::end_of_stream:
      return finish(end_kind::done);
    case io_status::peer_gone:
      // A download ends when the client goes away: that is its normal end. An upload
      // has no end of its own either: whenever its client ends it, its time is up.
      // A client that resets it instead of closing it threw away what it still had
      // queued, so that nothing moves after its end; what arrived before the reset
      // was read and counted first.
      return finish(download ? end_kind::done : end_kind::ended);
    case io_status::failed:
      return finish(end_kind::error);
  }
  return finish(end_kind::error);
}

// After a download found its socket full: when to try again without an event, or
// wait() to leave it to the event. `top_up` says whether this write was a top-up.
step_result plan_top_up(connection &c, bool top_up, std::uint64_t moved, time_ns now) {
  time_ns wait_ns = 0;
  if (top_up && moved == 0) {
    wait_ns = 2 * c.top_up_wait;
  } else {
    const std::uint64_t delivered = c.bytes - c.bytes_at_block;
    const time_ns took = std::max<time_ns>(1, now - c.blocked_at);
    c.blocked_at = now;
    c.bytes_at_block = c.bytes;
    if (delivered == 0) {
      return wait();
    }
    const double ns = static_cast<double>(TOP_UP_BYTES) * static_cast<double>(took) /
                      static_cast<double>(delivered);
    wait_ns = ns > static_cast<double>(TOP_UP_LONGEST_WAIT)
                  ? TOP_UP_LONGEST_WAIT + 1
                  : std::max(TOP_UP_SHORTEST_WAIT, static_cast<time_ns>(ns));
  }
  if (wait_ns > TOP_UP_LONGEST_WAIT) {
    return wait();
  }
  c.top_up_wait = wait_ns;
  c.top_up_at = now + wait_ns;
  c.pace_at = c.top_up_at;
  return {next_step::pace};
}

step_result stream_download(connection &c, exchange_context &ctx, time_ns now) {
  if (c.peer_closed) {
    return finish(end_kind::done);
  }
  if (!c.writable) {
    if (c.top_up_at == 0) {
      return wait();
    }
    if (now < c.top_up_at) {
      // Served early by an event that did not make it writable: keep the plan.
      c.pace_at = c.top_up_at;
      return {next_step::pace};
    }
    // Due: the top-up takes its turn among the ready streams, so that many of them
    // coming due at once keep to the worker's round limit like any other turns.
    c.top_up_at = 0;
    c.writable = true;
    c.topping_up = true;
    return {next_step::again};
  }
  const bool top_up = c.topping_up;
  c.topping_up = false;
  std::size_t budget = turn_budget(c, ctx, now);
  if (budget != 0 && ctx.budget != nullptr) {
    budget = ctx.budget->turn_room(c, budget, now);  // what its reservation leaves room for
  }
  if (budget == 0) {
    return {next_step::pace};
  }
  const io_outcome out = download_send(c.socket.get(), c.payload_offset, budget);
  if (out.status == io_status::would_block && !c.pace.active()) {
    c.bytes += out.bytes;
    c.writable = false;
    return plan_top_up(c, top_up, out.bytes, now);
  }
  return after_transfer(c, out, true, now);
}

step_result stream_upload(connection &c, exchange_context &ctx, time_ns now) {
  if (!c.readable) {
    return wait();
  }
  const std::size_t budget = turn_budget(c, ctx, now);
  if (budget == 0) {
    return {next_step::pace};
  }
  const io_outcome out = c.pipe.valid()
                             ? upload_splice(c.socket.get(), c.pipe, ctx.pipes->null_sink(), budget)
                             : upload_recv(c.socket.get(), ctx.scratch, budget);
  return after_transfer(c, out, false, now);
}

// A download past its time: the socket sends what it holds, then the end of stream,
// and the client closes once it has read it; the worker resets the socket if that
// takes too long. The client has nothing to say here: whatever it sends, or its
// close, ends the wait.
step_result drain(connection &c) {
  if (!c.readable) {
    return wait();
  }
  unsigned char one = 0;
  const ssize_t got = receive_some(c, &one, 1);
  if (got < 0 && !c.readable) {
    return wait();
  }
  return finish(end_kind::stream_limit);
}

}  // namespace

step_result advance(connection &c, exchange_context &ctx, time_ns now) {
  if (c.state == phase::request) {
    const step_result r = read_request(c, ctx, now);
    if (r.next == next_step::finish || c.state == phase::request) {
      return r;
    }
  }
  if (c.state == phase::ping_reply) {
    const step_result r = send_reply(c);
    if (r.next == next_step::finish || c.state == phase::ping_reply) {
      return r;
    }
  }
  switch (c.state) {
    case phase::ping_linger:
      return linger(c);
    case phase::download:
      return stream_download(c, ctx, now);
    case phase::upload:
      return stream_upload(c, ctx, now);
    case phase::draining:
      return drain(c);
    case phase::request:
    case phase::ping_reply:
      break;
  }
  return wait();
}

}  // namespace tarvik::server
