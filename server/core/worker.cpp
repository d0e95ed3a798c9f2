// The worker's loop: the wait for events and deadlines, the turns of the streams, the
// steps of a connection between its phases and its close. The accept path is in
// worker_accept.cpp, who is admitted in admission_policy.cpp; the worker's part of the
// queue budget is its download_budget.
#include "worker.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "client_address.h"
#include "socket_queue.h"

namespace tarvik::server {

namespace {

// Bytes one stream moves before the worker serves the others: big enough that the
// system calls stay cheap per byte, small enough that a thousand streams on one worker
// each get a turn every few milliseconds.
constexpr std::size_t TURN_BUDGET = 2 << 20;
// Longest run of stream turns before the worker looks for new events again: what a
// probe waits for at most on a worker busy with streams, plus one turn.
constexpr time_ns ROUND_LIMIT = NS_PER_MS / 2;
constexpr std::size_t SMALLEST_TURN = 256 << 10;
// Pipe size for the zero-copy paths; 0 keeps the kernel's default of 64 KiB. Larger
// pipes (256 KiB, 1 MiB) measured no faster on loopback, and every page of pipe counts
// against the user's pipe quota (fs.pipe-user-pages-soft, 16384 pages by default), past
// which the kernel hands out tiny pipes: at 64 KiB a thousand streams stay inside it.
constexpr int PIPE_BYTES = 0;
constexpr std::size_t IDLE_PIPES_KEPT = 16;
constexpr std::size_t SCRATCH_BYTES = 1 << 20;
constexpr int EVENTS_PER_WAIT = 256;
// How long a worker rests after its event wait failed for a reason other than a signal.
constexpr time_ns WAIT_ERROR_REST = 10 * NS_PER_MS;
// How long a download past its time has for its client to take what its socket still
// holds and the end of stream after it: plenty for a client that reads at any speed
// worth the name (a megabyte at 10 Mbit/s), short enough that a client that does not
// read holds its slot and its queue little longer than its stream.
constexpr time_ns DRAIN_LIMIT = NS_PER_S;
// How long a probe client has to close after its reply, at most: its next probe comes
// on a fresh connection, so nothing it does needs the slot after the reply has gone.
// A second covers a client that reads the reply late on a busy host.
constexpr time_ns LINGER_LIMIT = PROBE_LINGER_MS * NS_PER_MS;

bool is_running_stream(const connection &c) {
  return c.state == phase::download || c.state == phase::upload;
}
// How long a download below the stall floor is kept while its data waits on the line
// (its client's window open, its data not acknowledged), or an upload while its
// segments arrive out of order behind a hole: through an outage of a few
// seconds and the retransmission back-off after it, many times over; a line that
// acknowledges nothing for longer is as good as gone.
constexpr time_ns LINE_GRACE = LINE_GRACE_MS * NS_PER_MS;

}  // namespace

worker::worker(const worker_settings &settings)
    : settings_(settings),
      budget_(budget_setup()),
      pipes_(std::min(IDLE_PIPES_KEPT, settings.pipes), PIPE_BYTES, settings.pipes),
      // Not value-initialised: its pages are only touched if the plain upload path runs.
      scratch_(new unsigned char[SCRATCH_BYTES]),
      policy_({settings.limit, settings.admit,
               settings.counts != nullptr ? settings.counts : &own_counts_, settings.board,
               settings.index, settings.on_event},
              {&deadlines_,
               [this](connection &c, end_kind end, time_ns now) { close_connection(c, end, now); },
               [this](connection &c, time_ns now) { serve(c, now); },
               [this](connection &c, time_ns now) { (void)budget_.after_turn(c, now); }}) {
  context_.budget = &budget_;
  context_.pipes = &pipes_;
  context_.use_splice = settings.use_splice;
  context_.rate_cap_mbps = settings.limit.rate_cap_mbps;
  context_.turn_budget = TURN_BUDGET;
  context_.buffers = capped_buffers::for_this_host(settings.limit.rate_cap_mbps);
  stall_floor_ = stall_floor_bytes(settings.limit.stall_timeout_ms);
  context_.scratch = {scratch_.get(), SCRATCH_BYTES};
}

download_budget::setup worker::budget_setup() {
  // Before anything counts: the budget is made first.
  if (settings_.counts == nullptr) {
    settings_.counts = &own_counts_;
  }
  download_budget::setup s;
  s.shared = settings_.budget;
  s.board = settings_.board;
  s.index = settings_.index;
  s.counts = settings_.counts;
  s.stall_timeout_ms = settings_.limit.stall_timeout_ms;
  s.on_event = settings_.on_event;
  s.lists = &deadlines_;
  s.close = [this](connection &c, end_kind end, time_ns now) { close_connection(c, end, now); };
  return s;
}

void worker::arm_budget_sweep() {
  if (budget_.wants_sweep()) {
    deadlines_.arm(deadline_kind::budget_sweep, budget_.next_sweep());
  } else {
    // The board keeps the last sweep's hint: the budget's fill flickers as downloads
    // come and go, and only a worker whose budget is full asks.
    deadlines_.disarm(deadline_kind::budget_sweep);
  }
}

int worker::descriptors_besides_connections(std::size_t listeners) {
  return 4 + static_cast<int>(listeners);
}

bool worker::prepare(std::vector<unique_fd> listeners, std::string *error) {
  spare_descriptor_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) {
    *error = std::string("epoll_create1: ") + std::strerror(errno);
    return false;
  }
  epoll_event wake{};
  wake.events = EPOLLIN;  // level-triggered and never read: it stays ready for all
  wake.data.ptr = &wake_;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, settings_.wake_fd, &wake) != 0) {
    *error = std::string("epoll_ctl: ") + std::strerror(errno);
    return false;
  }
  if (settings_.board != nullptr) {
    epoll_event asked{};
    asked.events = EPOLLIN;
    asked.data.ptr = &eviction_requests_;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, settings_.board->descriptor(settings_.index),
                    &asked) != 0) {
      *error = std::string("epoll_ctl: ") + std::strerror(errno);
      return false;
    }
  }
  for (unique_fd &fd : listeners) {
    listener_slot &slot = listeners_.emplace_back();
    slot.socket = std::move(fd);
    context_.buffers.size_listener(slot.socket.get());
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = static_cast<event_source *>(&slot);
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, slot.socket.get(), &ev) != 0) {
      *error = std::string("epoll_ctl: ") + std::strerror(errno);
      return false;
    }
  }
  return true;
}

void worker::run() {
  std::array<epoll_event, EVENTS_PER_WAIT> events{};
  while (!stopping_) {
    const int n = wait_for_events(events.data(), EVENTS_PER_WAIT, monotonic_now());
    const time_ns now = monotonic_now();
    for (int i = 0; i < n; ++i) {
      auto *source = static_cast<event_source *>(events[i].data.ptr);
      switch (source->kind) {
        case source_kind::wake:
          stopping_ = true;
          break;
        case source_kind::listener:
          if (!stopping_) {
            accept_from(*static_cast<listener_slot *>(source), now);
          }
          break;
        case source_kind::connection:
          on_connection_event(*static_cast<connection *>(source), events[i].events, now);
          break;
        case source_kind::eviction_request:
          on_board(now);
          break;
      }
    }
    if (stopping_) {
      break;
    }
    serve_ready(now);
    expire(now);
  }
  close_all(monotonic_now());
}

int worker::wait_for_events(epoll_event *events, int capacity, time_ns now) {
  // Sleep until the earliest deadline, or not at all while streams wait for a turn.
  arm_budget_sweep();
  const time_ns until = ready_.empty() ? deadlines_.earliest() : now;
  const time_ns wait_ns = until < 0 ? -1 : std::max<time_ns>(0, until - now);
  int n = -1;
  if (use_epoll_pwait2_) {
    // Nanosecond sleeps keep paced streams on schedule; kernels before 5.11 lack it.
    timespec limit{};
    limit.tv_sec = wait_ns / NS_PER_S;
    limit.tv_nsec = wait_ns % NS_PER_S;
    n = ::epoll_pwait2(epoll_.get(), events, capacity, wait_ns < 0 ? nullptr : &limit, nullptr);
    if (n < 0 && errno != EINTR) {
      // ENOSYS, or EPERM (or any other error) from a system call filter that does not
      // know it: epoll_wait does the same with millisecond sleeps.
      use_epoll_pwait2_ = false;
    }
  }
  if (!use_epoll_pwait2_) {
    const int wait_ms =
        wait_ns < 0
            ? -1
            : static_cast<int>(std::min<time_ns>((wait_ns + NS_PER_MS - 1) / NS_PER_MS, 60000));
    n = ::epoll_wait(epoll_.get(), events, capacity, wait_ms);
  }
  if (n < 0 && errno != EINTR) {
    // Nothing here is ever worth a loop that spins: report, then rest before trying again.
    const int error = errno;
    report_throttled(wait_error_events_, event_kind::system_error, now,
                     [&] { return std::string("epoll_wait: ") + std::strerror(error); });
    const timespec rest{0, static_cast<long>(WAIT_ERROR_REST)};
    ::nanosleep(&rest, nullptr);
  }
  return n < 0 ? 0 : n;  // EINTR: look at the clock and wait again
}

void worker::on_connection_event(connection &c, std::uint32_t events, time_ns now) {
  if (!c.socket) {
    return;  // closed earlier in this batch of events
  }
  if ((events & EPOLLIN) != 0) {
    c.readable = true;
  }
  if ((events & EPOLLOUT) != 0) {
    c.writable = true;
  }
  if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
    // Let the next read see the end of stream or the error.
    c.peer_closed = true;
    c.readable = true;
  }
  serve(c, now);
}

void worker::serve(connection &c, time_ns now) {
  ready_.remove(c);
  deadlines_.unpace(c);
  if (c.state == phase::request && c.readable && !policy_.on_request_waiting(c, now)) {
    return;  // refused
  }
  budget_.on_request_waiting(c, now);
  const phase before = c.state;
  const std::uint64_t bytes_before = c.bytes;
  const step_result result = advance(c, context_, now);
  if (c.bytes != bytes_before) {
    c.moved_at = now;
  }
  if (c.state != before) {
    moved_to(c, before, now);
  }
  switch (result.next) {
    case next_step::wait:
      break;
    case next_step::again:
      ready_.push_back(c);
      break;
    case next_step::pace:
      deadlines_.pace(c);
      break;
    case next_step::finish:
      close_connection(c, result.end, now);
      return;
  }
  const std::optional<std::uint64_t> delivered = budget_.after_turn(c, now);
  if (is_running_stream(c)) {
    // What its client has taken, as it goes: a download's acknowledged bytes, an
    // upload's received ones (asked of the kernel once a turn: the budget's recount
    // has read it already when the download is counted there).
    settings_.counts->count_moved(c.exchange, delivered ? *delivered : delivered_bytes(c),
                                  c.bytes_counted);
  }
}

void worker::moved_to(connection &c, phase before, time_ns now) {
  const limits &limit = settings_.limit;
  worker_counts &counts = *settings_.counts;
  if (c.state == phase::ping_reply) {
    c.request_done_at = now;  // the reply did not fit at once
  } else if (c.state == phase::ping_linger) {
    // `now` is when this batch of events began, the one that brought the request's last
    // bytes: the time counted includes the wait behind the other connections of the batch.
    const time_ns started = before == phase::ping_reply ? c.request_done_at : now;
    counts.count_probe(monotonic_now() - started);
  } else if (c.state == phase::download) {
    worker_counts::add_signed(counts.downloads_running, 1);
  } else if (c.state == phase::upload) {
    worker_counts::add_signed(counts.uploads_running, 1);
  }
  if (c.state == phase::ping_linger) {
    // The client has a moment to close after the reply, never a fresh request
    // time-out: a request that ends just before its time-out would otherwise hold the
    // slot for twice as long, for a few bytes every few seconds. The request time-out, counted from accept, stays when it ends first; otherwise the
    // linger list takes over. Either way each list keeps its entries in the order of
    // their deadlines.
    if (c.on_timer != deadline_kind::request || c.deadline > now + LINGER_LIMIT) {
      set_timer(c, deadline_kind::linger, now + LINGER_LIMIT);
    }
  } else if (c.state == phase::download || c.state == phase::upload) {
    if (!c.holds_stream_place) {
      settings_.admit->start_stream();  // far below the limit when its request came
      c.holds_stream_place = true;
    }
    c.moved_at = now;
    clear_timer(c);
    if (limit.max_stream_ms > 0) {
      set_timer(c, deadline_kind::stream, now + limit.max_stream_ms * NS_PER_MS);
    }
    if (limit.stall_timeout_ms > 0) {
      c.bytes_at_check = delivered_bytes(c);
      c.segments_at_check = out_of_order_segments(c.socket.get());
      c.progress_due = now + limit.stall_timeout_ms * NS_PER_MS;
      deadlines_.check_progress(c);
    }
  }
}

void worker::set_timer(connection &c, deadline_kind list, time_ns deadline) {
  deadlines_.set_timer(c, list, deadline);
  policy_.on_idle_changed();
}

void worker::clear_timer(connection &c) {
  deadlines_.clear_timer(c);
  policy_.on_idle_changed();
}

void worker::serve_ready(time_ns now) {
  // One turn each for the streams that were ready before this round; those that stay
  // ready go to the back of the line. The round stops early once it has taken
  // ROUND_LIMIT: new connections and probe requests are then served first, and the
  // streams not yet served keep their place at the front.
  const time_ns until = now + ROUND_LIMIT;
  // Many ready streams share the budget of one, down to a floor that keeps the system
  // calls cheap per byte, so that one turn stays short too.
  context_.turn_budget =
      std::max(SMALLEST_TURN, TURN_BUDGET / std::max<std::size_t>(1, ready_.size()));
  for (std::size_t turns = ready_.size(); turns > 0 && !ready_.empty(); --turns) {
    serve(*ready_.front(), now);
    if (monotonic_now() >= until) {
      break;
    }
  }
}

void worker::expire(time_ns now) {
  if (const time_ns at = policy_.next_quiet_count(); at >= 0) {
    deadlines_.arm(deadline_kind::quiet_count, at);
  }
  arm_budget_sweep();
  deadlines_.expire(now, [&](deadline_kind kind, connection *c) { on_deadline(kind, c, now); });
}

void worker::on_deadline(deadline_kind kind, connection *c, time_ns now) {
  switch (kind) {
    case deadline_kind::request:
    case deadline_kind::linger:
      close_connection(*c, end_kind::timeout, now);
      return;
    case deadline_kind::stream:
      end_stream(*c, now);
      return;
    case deadline_kind::drain:
      close_connection(*c, end_kind::stream_limit, now);
      return;
    case deadline_kind::progress:
      check_progress(*c, now);
      return;
    case deadline_kind::pace:
      serve(*c, now);
      return;
    case deadline_kind::budget_sweep:
      budget_.on_sweep(now);
      return;
    case deadline_kind::resume_accept:
      set_accepting(true, now);
      return;
    case deadline_kind::quiet_count:
      policy_.on_quiet_count(now);
      return;
    case deadline_kind::none:  // never handed out
      return;
  }
}

void worker::check_progress(connection &c, time_ns now) {
  deadlines_.drop_progress(c);
  // What the client took, not what the server wrote: a slow reader's socket is full,
  // and written bytes would stop counting long before the client stops reading.
  // A budgeted download is counted again here: a client that does not read gives its
  // stream no turns.
  const std::optional<std::uint64_t> counted = budget_.after_turn(c, now);
  const std::uint64_t delivered = counted ? *counted : delivered_bytes(c);
  const std::uint32_t segments =
      c.state == phase::upload ? out_of_order_segments(c.socket.get()) : 0;
  // A download's client's window is open and its data waits on the line (a lossy line
  // in retransmission back-off, or an outage), or an upload's segments keep arriving
  // out of order while the one that fills the hole waits behind a deep queue: not a
  // client that stopped reading or sending.
  const bool held_by_line = c.state == phase::download ? waits_on_line(c.socket.get())
                            : c.state == phase::upload ? segments != c.segments_at_check
                                                       : false;
  c.segments_at_check = segments;
  // A counted download that waits for room in the queue budget and whose client has
  // taken all it was sent: the server holds it up, not its client. One counted while
  // the others' reservations held the budget may get no data until one of them ends.
  const bool held_by_budget = c.budget.counted() && c.state == phase::download &&
                              c.budget.waits_for_room() && delivered == c.bytes;
  if (delivered - std::min(delivered, c.bytes_at_check) >= stall_floor_ || held_by_budget) {
    c.line_held_since = 0;
  } else if (held_by_line && (c.line_held_since == 0 || now - c.line_held_since < LINE_GRACE)) {
    if (c.line_held_since == 0) {
      c.line_held_since = now;
    }
  } else {
    // Always a reset: the client learns at once that it was given up.
    reset_on_close(c.socket.get());
    close_connection(c, end_kind::stalled, now);
    return;
  }
  c.bytes_at_check = delivered;
  // A download whose socket stays full gets no turns: what its client took counts here.
  settings_.counts->count_moved(c.exchange, delivered, c.bytes_counted);
  c.progress_due = now + settings_.limit.stall_timeout_ms * NS_PER_MS;
  deadlines_.check_progress(c);
}

void worker::end_stream(connection &c, time_ns now) {
  if (c.state != phase::download) {
    // An upload's client learns it from its next send, which the kernel answers with
    // a reset once the socket is closed.
    close_connection(c, end_kind::stream_limit, now);
    return;
  }
  // The client takes an end of stream as the end of its measurement, and a reset as
  // a failure: the end of stream goes out after the data still queued, and the
  // socket is reset only if the client has not taken it all by DRAIN_LIMIT.
  deadlines_.drop_progress(c);
  ready_.remove(c);
  deadlines_.unpace(c);
  c.state = phase::draining;
  if (::shutdown(c.socket.get(), SHUT_WR) != 0) {
    close_connection(c, end_kind::stream_limit, now);
    return;
  }
  set_timer(c, deadline_kind::drain, now + DRAIN_LIMIT);
  serve(c, now);  // the client may have closed already
}

void worker::close_connection(connection &c, end_kind end, time_ns now) {
  deadlines_.forget(c);
  policy_.on_close(c);
  ready_.remove(c);
  const bool stream =
      c.state == phase::download || c.state == phase::upload || c.state == phase::draining;
  // A plain close would leave what is queued to the kernel, as an orphan that holds
  // its memory for as long as the client keeps its window shut, long after the slot
  // is free. A probe is closed plainly: its reply is all there is, and must arrive.
  if (stream && c.socket && holds_queued_data(c.socket.get())) {
    reset_on_close(c.socket.get());
  }
  const std::uint64_t moved = c.socket ? delivered_bytes(c) : c.bytes;
  if (stream) {
    worker_counts::add_signed(c.exchange == exchange_kind::upload
                                  ? settings_.counts->uploads_running
                                  : settings_.counts->downloads_running,
                              -1);
  }
  settings_.counts->count_end(c.exchange, end, moved, c.bytes_counted);
  report(c.peer, c.exchange, moved,
         static_cast<double>(now - c.accepted_at) / static_cast<double>(NS_PER_MS), end);
  budget_.on_close(c);
  if (c.holds_stream_place) {
    settings_.admit->end_stream();
    c.holds_stream_place = false;
  }
  pipes_.release(std::move(c.pipe));
  // Closing also takes the socket out of the epoll set.
  c.socket.reset();
  if (!c.ticket_passed) {
    settings_.admit->release(c.ticket);
  }
  free_.push_back(c);
}

void worker::close_all(time_ns now) {
  // Stop accepting first, so that no connection arrives while the others are closed.
  for (listener_slot &slot : listeners_) {
    slot.socket.reset();
  }
  for (connection &c : slots_) {
    if (c.socket) {
      close_connection(c, end_kind::stopped, now);
    }
  }
}

void worker::report(const sockaddr_storage &peer, exchange_kind exchange, std::uint64_t bytes,
                    double duration_ms, end_kind end) const {
  if (settings_.on_connection == nullptr || !*settings_.on_connection) {
    return;
  }
  // Neither a throwing log callback nor a failed allocation for the record may take
  // the worker, and every other client with it, down.
  try {
    connection_record record;
    record.client = format_address(peer);
    record.exchange = exchange;
    record.bytes = bytes;
    record.duration_ms = duration_ms;
    record.end = end;
    (*settings_.on_connection)(record);
  } catch (...) {
  }
}

}  // namespace tarvik::server
