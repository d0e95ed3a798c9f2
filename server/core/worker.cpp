#include "worker.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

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
// Unsent bytes a download may leave queued in its socket. Without a bound the kernel
// grows a send buffer to tcp_wmem's maximum (4 MiB by default) for a client that
// never reads, and a few hundred such clients push the whole host past tcp_mem. A
// megabyte keeps several milliseconds of a 10 Gbit/s stream queued, so a fast client
// never waits for it.
constexpr int UNSENT_LIMIT = 1 << 20;
constexpr std::size_t SCRATCH_BYTES = 1 << 20;
// Accepts per listener event, so that a burst of new connections cannot starve the
// streams already running.
constexpr int ACCEPTS_PER_EVENT = 64;
constexpr int EVENTS_PER_WAIT = 256;
// How long accepting pauses when the process is out of descriptors or memory.
constexpr time_ns ACCEPT_PAUSE = 100 * NS_PER_MS;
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
constexpr time_ns LINGER_LIMIT = NS_PER_S;
// How long a download's client must have taken nothing for its download to be reset
// when the queue budget is full and a new request comes: a client on the slowest line
// served (64 kbit/s) takes a segment every 200 ms.
constexpr time_ns IDLE_DOWNLOAD = 2 * NS_PER_S;
// Connections looked at, in each list, for one to evict at a limit.
constexpr std::size_t EVICTION_SEARCH = 4096;
// Downloads counted again, at most, when the budget is full and a download comes: each
// one that shows its client has read after all sends the search on to the next.
constexpr int ROOM_TRIES = 4;
// How often, while the budget is full, what every download's client took is counted:
// a download whose socket is full gets no turns, and its count would otherwise be as
// old as its last turn, so that its client's last bytes would seem taken only when
// next looked at.
constexpr time_ns BUDGET_SWEEP = NS_PER_S / 4;

constexpr std::uint32_t CONNECTION_EVENTS = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

std::string with_left_out(std::string text, std::uint64_t left_out) {
  if (left_out > 0) {
    text += " (" + std::to_string(left_out) + " more since the last report)";
  }
  return text;
}

}  // namespace

worker::worker(const worker_settings &settings)
    : settings_(settings),
      pipes_(IDLE_PIPES_KEPT, PIPE_BYTES),
      // Not value-initialised: its pages are only touched if the plain upload path runs.
      scratch_(new unsigned char[SCRATCH_BYTES]) {
  if (settings_.counts == nullptr) {
    settings_.counts = &own_counts_;
  }
  context_.budget = settings_.budget;
  context_.pipes = &pipes_;
  context_.use_splice = settings.use_splice;
  context_.rate_cap_mbps = settings.limit.rate_cap_mbps;
  context_.turn_budget = TURN_BUDGET;
  context_.unsent_limit = UNSENT_LIMIT;
  context_.buffers = capped_buffers::for_this_host(settings.limit.rate_cap_mbps);
  stall_floor_ = stall_floor_bytes(settings.limit.stall_timeout_ms);
  context_.scratch = {scratch_.get(), SCRATCH_BYTES};
}

int worker::descriptors_besides_connections(std::size_t listeners) {
  return 4 + static_cast<int>(listeners) + 2 * static_cast<int>(IDLE_PIPES_KEPT);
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
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, settings_.board->descriptor(settings_.index), &asked) != 0) {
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
  time_ns until = -1;
  const auto earlier = [&until](time_ns t) { until = until < 0 ? t : std::min(until, t); };
  if (!ready_.empty()) {
    earlier(now);
  }
  if (!request_timers_.empty()) {
    earlier(request_timers_.front()->deadline);
  }
  if (!linger_timers_.empty()) {
    earlier(linger_timers_.front()->deadline);
  }
  if (!stream_timers_.empty()) {
    earlier(stream_timers_.front()->deadline);
  }
  if (!drain_timers_.empty()) {
    earlier(drain_timers_.front()->deadline);
  }
  if (!progress_checks_.empty()) {
    earlier(progress_checks_.front()->progress_due);
  }
  if (!paced_.empty()) {
    earlier(paced_.top()->pace_at);
  }
  if (sweeps_budget()) {
    earlier(next_budget_sweep_);
  }
  if (!accepting_) {
    earlier(resume_accept_at_);
  }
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
        wait_ns < 0 ? -1 : static_cast<int>(std::min<time_ns>((wait_ns + NS_PER_MS - 1) / NS_PER_MS, 60000));
    n = ::epoll_wait(epoll_.get(), events, capacity, wait_ms);
  }
  if (n < 0 && errno != EINTR) {
    // Nothing here is ever worth a loop that spins: report, then rest before trying again.
    const int error = errno;
    std::uint64_t left_out = 0;
    if (wait_error_events_.report(now, &left_out)) {
      event_text(event_kind::system_error,
                 [&] { return with_left_out(std::string("epoll_wait: ") + std::strerror(error), left_out); });
    }
    const timespec rest{0, static_cast<long>(WAIT_ERROR_REST)};
    ::nanosleep(&rest, nullptr);
  }
  return n < 0 ? 0 : n;  // EINTR: look at the clock and wait again
}

void worker::accept_from(listener_slot &listener, time_ns now) {
  for (int i = 0; i < ACCEPTS_PER_EVENT && accepting_; ++i) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listener.socket.get(), reinterpret_cast<sockaddr *>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return;
      }
      // Errors of one pending connection that has already gone: try the next one.
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == EPERM) {
        continue;
      }
      if ((errno == EMFILE || errno == ENFILE) && refuse_for_lack_of_descriptors(listener, now)) {
        continue;
      }
      pause_accepting(errno, now);
      return;
    }
    unique_fd socket(fd);
    admission_ticket ticket;
    admit_verdict verdict = settings_.admit->admit(peer, &ticket);
    if (verdict != admit_verdict::admitted) {
      verdict = evict_for(peer, verdict, &ticket, now);
    }
    bool ahead = false;
    if (verdict == admit_verdict::over_total) {
      verdict = admit_ahead_of_eviction(peer, &ticket);
      ahead = verdict == admit_verdict::admitted;
    }
    if (verdict != admit_verdict::admitted) {
      // Counted before the client can see the close, so that a reader of the counts
      // who saw it finds it counted.
      refuse(peer, verdict, now);
      socket.reset();
      continue;
    }
    connection *c = open_connection(std::move(socket), peer, ticket, now);
    if (c != nullptr && ahead) {
      ahead_.push_back(*c);
    }
  }
}

// The limit a verdict is about: its name in reports, its size, its counts and the
// end of the connections it turns away.
struct worker::limit_hit {
  const char *name;
  int size;
  std::atomic<std::uint64_t> *refused;
  std::atomic<std::uint64_t> *evicted;
  end_kind end;
  event_throttle *events;
};

worker::limit_hit worker::hit_of(admit_verdict verdict) {
  worker_counts &n = *settings_.counts;
  switch (verdict) {
    case admit_verdict::over_address:
      return {"per-address limit", settings_.limit.max_per_address, &n.refused_per_address,
              &n.evicted_per_address, end_kind::limit_per_address, &address_limit_events_};
    case admit_verdict::over_network:
      return {"per-network limit (IPv6 /48)", settings_.limit.max_per_network, &n.refused_per_network,
              &n.evicted_per_network, end_kind::limit_per_network, &network_limit_events_};
    case admit_verdict::over_total:
    case admit_verdict::admitted:
      break;
  }
  return {"connection limit", settings_.limit.max_connections, &n.refused_total, &n.evicted_total,
          end_kind::limit_total, &total_limit_events_};
}

connection *worker::oldest_unproductive(const sockaddr_storage &peer, admit_verdict verdict) const {
  address_key key;
  if (verdict == admit_verdict::over_address) {
    key = make_address_key(peer);
  } else if (verdict == admit_verdict::over_network && !make_network_key(peer, &key)) {
    return nullptr;
  }
  const auto same_limit = [&](const connection &c) {
    switch (verdict) {
      case admit_verdict::over_address:
        return c.ticket.per_address && c.ticket.key == key;
      case admit_verdict::over_network:
        return c.ticket.per_network && c.ticket.network_key == key;
      case admit_verdict::over_total:
      case admit_verdict::admitted:
        break;
    }
    return true;
  };
  // Both lists are in the order of accept (the request time-outs) or of the reply (the
  // waits after one), so the first match in each is its oldest; the search is bounded,
  // so that a flood at a limit costs each newcomer little.
  connection *oldest = nullptr;
  for (const auto *list : {&request_timers_, &linger_timers_}) {
    std::size_t looked = 0;
    for (connection *c = list->front(); c != nullptr && looked < EVICTION_SEARCH;
         c = std::remove_reference_t<decltype(*list)>::next(*c), ++looked) {
      // A request that has arrived and waits its turn in this round of events is not
      // idle: where silent clients come back at once, an honest client's connection
      // is soon older than all of theirs.
      const bool unproductive = (c->state == phase::request && !has_input_waiting(*c)) ||
                                c->state == phase::ping_linger;
      if (unproductive && same_limit(*c)) {
        if (oldest == nullptr || c->accepted_at < oldest->accepted_at) {
          oldest = c;
        }
        break;
      }
    }
  }
  return oldest;
}

admit_verdict worker::evict_for(const sockaddr_storage &peer, admit_verdict verdict,
                               admission_ticket *ticket, time_ns now) {
  connection *victim = oldest_unproductive(peer, verdict);
  if (victim == nullptr) {
    return verdict;
  }
  report_eviction(*victim, verdict, format_address(peer), now);
  // The victim's place goes straight to the newcomer: released and taken again, it
  // could go to a newcomer on another worker first.
  const admit_verdict taken = settings_.admit->admit_in_place_of(victim->ticket, peer, ticket);
  victim->ticket_passed = true;
  close_connection(*victim, end_kind::evicted, now);
  return taken;
}

admit_verdict worker::admit_ahead_of_eviction(const sockaddr_storage &peer, admission_ticket *ticket) {
  if (settings_.board == nullptr) {
    return admit_verdict::over_total;
  }
  const admit_verdict verdict = settings_.admit->admit_ahead(peer, ticket, eviction_board::PLACES_AHEAD);
  if (verdict == admit_verdict::admitted && !settings_.board->ask_another(settings_.index)) {
    // Nobody has an idle connection to give: the limit holds as it is.
    settings_.admit->release(*ticket);
    return admit_verdict::over_total;
  }
  return verdict;
}

void worker::on_board(time_ns now) {
  eviction_board &board = *settings_.board;
  board.quiet(settings_.index);
  const sockaddr_storage any{};
  board.serve_requests(settings_.index, [&] {
    connection *victim = oldest_unproductive(any, admit_verdict::over_total);
    if (victim == nullptr) {
      return false;  // gone busy or closed since this worker published its count
    }
    report_eviction(*victim, admit_verdict::over_total, "a newcomer on another worker", now);
    close_connection(*victim, end_kind::evicted, now);  // its place goes back to the count
    return true;
  });
  const eviction_board::answers answers = board.take_answers(settings_.index);
  for (int i = 0; i < answers.given; ++i) {
    (void)ahead_.pop_front();  // its place is its own now
  }
  for (int i = 0; i < answers.refused; ++i) {
    connection *c = ahead_.pop_front();
    // Refused as at accept, unless its exchange has begun meanwhile: then it keeps its
    // place beyond the limit until it ends, and no one else is admitted before.
    if (c != nullptr && c->state == phase::request) {
      count_refusal(c->peer, admit_verdict::over_total, now);
      close_connection(*c, end_kind::limit_total, now);
    }
  }
}

void worker::report_eviction(const connection &victim, admit_verdict verdict, const std::string &newcomer,
                             time_ns now) {
  const limit_hit hit = hit_of(verdict);
  worker_counts::add(*hit.evicted);
  std::uint64_t left_out = 0;
  if (eviction_events_.report(now, &left_out)) {
    event_text(event_kind::limit_reached, [&] {
      return with_left_out(std::string(hit.name) + " reached (" + std::to_string(hit.size) +
                               " open): evicted " + format_address(victim.peer) + ", idle for " +
                               std::to_string((now - victim.accepted_at) / NS_PER_MS) + " ms, for " +
                               newcomer,
                           left_out);
    });
  }
}

void worker::refuse(const sockaddr_storage &peer, admit_verdict verdict, time_ns now) {
  count_refusal(peer, verdict, now);
  const limit_hit hit = hit_of(verdict);
  settings_.counts->count_end(exchange_kind::none, hit.end, 0);
  report(peer, exchange_kind::none, 0, 0.0, hit.end);
}

void worker::count_refusal(const sockaddr_storage &peer, admit_verdict verdict, time_ns now) {
  const limit_hit hit = hit_of(verdict);
  worker_counts::add(*hit.refused);
  std::uint64_t left_out = 0;
  if (hit.events->report(now, &left_out)) {
    event_text(event_kind::limit_reached, [&] {
      return with_left_out(std::string(hit.name) + " reached (" + std::to_string(hit.size) +
                               " open): refused " + format_address(peer),
                           left_out);
    });
  }
}

void worker::pause_accepting(int error, time_ns now) {
  std::uint64_t left_out = 0;
  if (accept_error_events_.report(now, &left_out)) {
    event_text(event_kind::system_error, [&] {
      return with_left_out(std::string("accept: ") + std::strerror(error) +
                               "; pausing new connections for " +
                               std::to_string(ACCEPT_PAUSE / NS_PER_MS) + " ms",
                           left_out);
    });
  }
  // Pending connections stay queued in the kernel; a level-triggered listener that
  // cannot be drained would otherwise wake this loop without end.
  set_accepting(false, now);
  resume_accept_at_ = now + ACCEPT_PAUSE;
}

// Out of descriptors: the spare one makes room to accept the next client and close it
// at once, so that it learns at once that it is not served instead of waiting in the
// backlog. False when that cannot be done; accepting then pauses.
bool worker::refuse_for_lack_of_descriptors(listener_slot &listener, time_ns now) {
  if (!spare_descriptor_) {
    return false;
  }
  spare_descriptor_.reset();
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  const int fd = ::accept4(listener.socket.get(), reinterpret_cast<sockaddr *>(&peer), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
  const bool refused = fd >= 0;
  if (refused) {
    ::close(fd);
  }
  spare_descriptor_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!refused) {
    return false;
  }
  std::uint64_t left_out = 0;
  if (descriptor_events_.report(now, &left_out)) {
    event_text(event_kind::limit_reached, [&] {
      return with_left_out("out of descriptors (open-file limit reached): refused " + format_address(peer),
                           left_out);
    });
  }
  worker_counts::add(settings_.counts->refused_descriptors);
  settings_.counts->count_end(exchange_kind::none, end_kind::limit_total, 0);
  report(peer, exchange_kind::none, 0, 0.0, end_kind::limit_total);
  return true;
}

void worker::set_accepting(bool on, time_ns now) {
  accepting_ = on;
  for (listener_slot &slot : listeners_) {
    epoll_event ev{};
    ev.events = on ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
    ev.data.ptr = static_cast<event_source *>(&slot);
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, slot.socket.get(), &ev) != 0) {
      report_epoll_ctl_error(errno, now);
    }
  }
}

void worker::report_epoll_ctl_error(int error, time_ns now) {
  std::uint64_t left_out = 0;
  if (epoll_ctl_error_events_.report(now, &left_out)) {
    event_text(event_kind::system_error,
               [&] { return with_left_out(std::string("epoll_ctl: ") + std::strerror(error), left_out); });
  }
}

connection *worker::open_connection(unique_fd socket, const sockaddr_storage &peer,
                                    const admission_ticket &ticket, time_ns now) {
  connection *slot = free_.pop_front();
  if (slot == nullptr) {
    // The pool grows only past its largest size so far.
    try {
      slot = &slots_.emplace_back();
    } catch (const std::bad_alloc &) {
      settings_.admit->release(ticket);
      return nullptr;  // the socket closes; the client may come back later
    }
  }
  connection &c = *slot;
  c = connection{};
  c.socket = std::move(socket);
  c.peer = peer;
  c.ticket = ticket;
  c.accepted_at = now;
  // The ping reply is 8 bytes that must go out at once.
  const int on = 1;
  (void)::setsockopt(c.socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  epoll_event ev{};
  ev.events = CONNECTION_EVENTS;
  ev.data.ptr = static_cast<event_source *>(&c);
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c.socket.get(), &ev) != 0) {
    report_epoll_ctl_error(errno, now);
    close_connection(c, end_kind::error, now);
    return nullptr;
  }
  if (settings_.limit.request_timeout_ms > 0) {
    set_timer(c, timer_list::request, now + settings_.limit.request_timeout_ms * NS_PER_MS);
  }
  // No serve() here: adding an edge-triggered socket to epoll reports its current
  // readiness, so a request that came with the handshake arrives as an event.
  return &c;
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
  paced_.remove(c);
  if (c.state == phase::request && c.readable && settings_.budget != nullptr && !settings_.budget->has_room() &&
      asks_for_download(c)) {
    // Room first, from a download whose client takes nothing, if that is fair.
    make_room_for(c, now);
  }
  const phase before = c.state;
  const step_result result = advance(c, context_, now);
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
      paced_.push(c);
      break;
    case next_step::finish:
      if (result.end == end_kind::limit_queue_budget) {
        report_budget_refusal(c, now);
      }
      close_connection(c, result.end, now);
      return;
  }
  if (c.budgeted) {
    recount_queue(c, now);
  }
}

bool worker::has_input_waiting(const connection &c) {
  unsigned char first = 0;
  return ::recv(c.socket.get(), &first, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

bool worker::asks_for_download(const connection &c) {
  unsigned char first = 0;
  return !c.parser.started() && ::recv(c.socket.get(), &first, 1, MSG_PEEK | MSG_DONTWAIT) == 1 &&
         first == REQUEST_DOWNLOAD;
}

void worker::make_room_for(connection &newcomer, time_ns now) {
  queue_budget &budget = *settings_.budget;
  const address_key source = queue_budget::source_of(newcomer.peer);
  // A victim's count is looked at again after a fresh count of what its client took,
  // which may show that it reads after all: then the next idlest is tried.
  for (int tries = 0; tries < ROOM_TRIES; ++tries) {
    connection *idlest = nullptr;
    budget.with_source_counts([&](const auto &downloads_from) {
      const int mine = downloads_from(source);
      std::size_t looked = 0;
      for (connection *c = progress_checks_.front(); c != nullptr && looked < EVICTION_SEARCH;
           c = intrusive_list<connection, &connection::progress_link>::next(*c), ++looked) {
        const bool stalled = c->budgeted && c->state == phase::download && c->charged > 0 &&
                             now - c->delivered_at >= IDLE_DOWNLOAD;
        // Only from a source that keeps at least as many as the newcomer's will hold:
        // a flood from a few sources then never takes room from anyone else, and no
        // source loses its only download to a newcomer that has none.
        if (stalled && (idlest == nullptr || c->delivered_at < idlest->delivered_at) &&
            downloads_from(queue_budget::source_of(c->peer)) >= mine + 2) {
          idlest = c;
        }
      }
    });
    if (idlest == nullptr) {
      return;
    }
    recount_queue(*idlest, now);  // its client may have read since its last count
    if (now - idlest->delivered_at >= IDLE_DOWNLOAD) {
      worker_counts::add(settings_.counts->evicted_queue_budget);
      reset_on_close(idlest->socket.get());
      close_connection(*idlest, end_kind::stalled, now);
      // Its place in the budget goes straight to the newcomer: given back to all, it
      // could go to a download on another worker first, which may be the flood's.
      budget.start_download_in_place(newcomer.peer);
      newcomer.budgeted = true;
      return;
    }
  }
}

bool worker::sweeps_budget() const {
  return settings_.budget != nullptr && !progress_checks_.empty() && !settings_.budget->has_room();
}

void worker::sweep_budget(time_ns now) {
  for (connection *c = progress_checks_.front(); c != nullptr;
       c = intrusive_list<connection, &connection::progress_link>::next(*c)) {
    if (c->budgeted && c->state == phase::download) {
      recount_queue(*c, now);
    }
  }
  next_budget_sweep_ = now + BUDGET_SWEEP;
}

void worker::recount_queue(connection &c, time_ns now) {
  // A client that never reads still takes a few bytes now and then, as its kernel
  // packs what it holds and opens its window a little: only as much as the stall rule
  // asks of a stream in IDLE_DOWNLOAD counts as taking something.
  const std::uint64_t delivered = delivered_bytes(c);
  if (delivered >= c.delivered_seen + stall_floor_bytes(static_cast<int>(IDLE_DOWNLOAD / NS_PER_MS)) ||
      c.delivered_at == 0) {
    c.delivered_seen = delivered;
    c.delivered_at = now;
  }
  const std::int64_t held = send_queue_memory(c.socket.get());
  settings_.budget->charge(held - c.charged);
  c.charged = held;
  if (c.state != phase::download) {
    return;
  }
  const int limit = std::min(context_.unsent_limit > 0 ? context_.unsent_limit : INT32_MAX,
                             settings_.budget->unsent_limit());
  if (limit != c.unsent_limit) {
    c.unsent_limit = limit;
    (void)::setsockopt(c.socket.get(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof limit);
  }
}

void worker::report_budget_refusal(const connection &c, time_ns now) {
  worker_counts::add(settings_.counts->refused_queue_budget);
  std::uint64_t left_out = 0;
  if (budget_events_.report(now, &left_out)) {
    const queue_budget &b = *settings_.budget;
    event_text(event_kind::limit_reached, [&] {
      return with_left_out("queue budget full (" + std::to_string(b.queued() >> 10) + " of " +
                               std::to_string(b.budget() >> 10) + " KiB queued by " +
                               std::to_string(b.downloads()) + " downloads): refused download of " +
                               format_address(c.peer),
                           left_out);
    });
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
    if (c.on_timer != timer_list::request || c.deadline > now + LINGER_LIMIT) {
      set_timer(c, timer_list::linger, now + LINGER_LIMIT);
    }
  } else if (c.state == phase::download || c.state == phase::upload) {
    clear_timer(c);
    if (limit.max_stream_ms > 0) {
      set_timer(c, timer_list::stream, now + limit.max_stream_ms * NS_PER_MS);
    }
    if (limit.stall_timeout_ms > 0) {
      c.bytes_at_check = delivered_bytes(c);
      c.progress_due = now + limit.stall_timeout_ms * NS_PER_MS;
      progress_checks_.push_back(c);
    }
  }
}

void worker::set_timer(connection &c, timer_list list, time_ns deadline) {
  // Every entry of a list has the same length of time, so appending keeps each list
  // sorted by deadline and the earliest is always at the front.
  clear_timer(c);
  c.deadline = deadline;
  c.on_timer = list;
  timers(list).push_back(c);
  publish_idle();
}

void worker::clear_timer(connection &c) {
  if (c.on_timer != timer_list::none) {
    timers(c.on_timer).remove(c);
    publish_idle();
  }
  c.on_timer = timer_list::none;
}

void worker::publish_idle() {
  if (settings_.board != nullptr) {
    // Every idle connection waits on one of these two lists, beside a few that do not
    // wait idly (a probe whose reply waits for room): a hint is all the others need.
    // Said at each change, so that no other worker asks for one that went busy.
    settings_.board->publish_idle(settings_.index, request_timers_.size() + linger_timers_.size());
  }
}

intrusive_list<connection, &connection::timer_link> &worker::timers(timer_list list) {
  switch (list) {
    case timer_list::request:
      return request_timers_;
    case timer_list::stream:
      return stream_timers_;
    case timer_list::linger:
      return linger_timers_;
    case timer_list::drain:
    case timer_list::none:
      break;
  }
  return drain_timers_;
}

void worker::serve_ready(time_ns now) {
  // One turn each for the streams that were ready before this round; those that stay
  // ready go to the back of the line. The round stops early once it has taken
  // ROUND_LIMIT: new connections and probe requests are then served first, and the
  // streams not yet served keep their place at the front.
  const time_ns until = now + ROUND_LIMIT;
  // Many ready streams share the budget of one, down to a floor that keeps the system
  // calls cheap per byte, so that one turn stays short too.
  context_.turn_budget = std::max(SMALLEST_TURN, TURN_BUDGET / std::max<std::size_t>(1, ready_.size()));
  for (std::size_t turns = ready_.size(); turns > 0 && !ready_.empty(); --turns) {
    serve(*ready_.front(), now);
    if (monotonic_now() >= until) {
      break;
    }
  }
}

void worker::expire(time_ns now) {
  while (!request_timers_.empty() && request_timers_.front()->deadline <= now) {
    close_connection(*request_timers_.front(), end_kind::timeout, now);
  }
  while (!linger_timers_.empty() && linger_timers_.front()->deadline <= now) {
    close_connection(*linger_timers_.front(), end_kind::timeout, now);
  }
  while (!stream_timers_.empty() && stream_timers_.front()->deadline <= now) {
    end_stream(*stream_timers_.front(), now);
  }
  while (!drain_timers_.empty() && drain_timers_.front()->deadline <= now) {
    close_connection(*drain_timers_.front(), end_kind::stream_limit, now);
  }
  while (!progress_checks_.empty() && progress_checks_.front()->progress_due <= now) {
    check_progress(*progress_checks_.front(), now);
  }
  while (!paced_.empty() && paced_.top()->pace_at <= now) {
    serve(*paced_.top(), now);
  }
  if (sweeps_budget() && next_budget_sweep_ <= now) {
    sweep_budget(now);
  }
  if (!accepting_ && resume_accept_at_ <= now) {
    set_accepting(true, now);
  }
}

void worker::check_progress(connection &c, time_ns now) {
  progress_checks_.remove(c);
  // What the client took, not what the server wrote: a slow reader's socket is full,
  // and written bytes would stop counting long before the client stops reading.
  if (c.budgeted) {
    recount_queue(c, now);  // a client that does not read gives its stream no turns
  }
  const std::uint64_t delivered = delivered_bytes(c);
  if (delivered - std::min(delivered, c.bytes_at_check) < stall_floor_) {
    // Always a reset: the client learns at once that it was given up.
    reset_on_close(c.socket.get());
    close_connection(c, end_kind::stalled, now);
    return;
  }
  // Every check has the same length, so appending keeps the list in order.
  c.bytes_at_check = delivered;
  c.progress_due = now + settings_.limit.stall_timeout_ms * NS_PER_MS;
  progress_checks_.push_back(c);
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
  progress_checks_.remove(c);
  ready_.remove(c);
  paced_.remove(c);
  c.state = phase::draining;
  if (::shutdown(c.socket.get(), SHUT_WR) != 0) {
    close_connection(c, end_kind::stream_limit, now);
    return;
  }
  set_timer(c, timer_list::drain, now + DRAIN_LIMIT);
  serve(c, now);  // the client may have closed already
}

void worker::close_connection(connection &c, end_kind end, time_ns now) {
  clear_timer(c);
  ahead_.remove(c);
  progress_checks_.remove(c);
  ready_.remove(c);
  paced_.remove(c);
  const bool stream = c.state == phase::download || c.state == phase::upload || c.state == phase::draining;
  // A plain close would leave what is queued to the kernel, as an orphan that holds
  // its memory for as long as the client keeps its window shut, long after the slot
  // is free. A probe is closed plainly: its reply is all there is, and must arrive.
  if (stream && c.socket && holds_queued_data(c.socket.get())) {
    reset_on_close(c.socket.get());
  }
  const std::uint64_t moved = c.socket ? delivered_bytes(c) : c.bytes;
  if (stream) {
    worker_counts::add_signed(c.exchange == exchange_kind::upload ? settings_.counts->uploads_running
                                                : settings_.counts->downloads_running,
                              -1);
  }
  settings_.counts->count_end(c.exchange, end, moved);
  report(c.peer, c.exchange, moved,
         static_cast<double>(now - c.accepted_at) / static_cast<double>(NS_PER_MS), end);
  if (c.budgeted) {
    // What the socket holds goes with it: reset when anything is still queued.
    settings_.budget->charge(-c.charged);
    settings_.budget->end_download(c.peer);
    c.budgeted = false;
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
