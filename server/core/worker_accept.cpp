// The worker's accept path: admission at the limits, the eviction of idle connections
// (its own, or another worker's through the eviction board), refusals, the lack of
// descriptors, and the new connection's place in the pool.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "client_address.h"
#include "socket_queue.h"
#include "worker.h"

namespace tarvik::server {

namespace {

// Accepts per listener event, so that a burst of new connections cannot starve the
// streams already running.
constexpr int ACCEPTS_PER_EVENT = 64;
// How long accepting pauses when the process is out of descriptors or memory.
constexpr time_ns ACCEPT_PAUSE = 100 * NS_PER_MS;
// The delivery rate, in bytes a second, of a client that reads: a never-reader's falls
// below it within a few spans of its receive buffer's one fill (the rate halves each
// span its client takes nothing), and what but the slowest lines carry is above it.
constexpr std::int64_t READING_PACE = 64 << 10;
constexpr std::uint32_t CONNECTION_EVENTS = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

}  // namespace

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
      return {"per-address limit",    settings_.limit.max_per_address, &n.refused_per_address,
              &n.evicted_per_address, end_kind::limit_per_address,     &address_limit_events_};
    case admit_verdict::over_network:
      return {"per-network limit (IPv6 /48)", settings_.limit.max_per_network,
              &n.refused_per_network,         &n.evicted_per_network,
              end_kind::limit_per_network,    &network_limit_events_};
    case admit_verdict::over_total:
    case admit_verdict::admitted:
      break;
  }
  return {"connection limit", settings_.limit.max_connections, &n.refused_total,
          &n.evicted_total,   end_kind::limit_total,           &total_limit_events_};
}

bool worker::counts_against(const connection &c, const sockaddr_storage &peer,
                            admit_verdict verdict) {
  address_key key;
  switch (verdict) {
    case admit_verdict::over_address:
      key = make_address_key(peer);
      return c.ticket.per_address && c.ticket.key == key;
    case admit_verdict::over_network:
      return make_network_key(peer, &key) && c.ticket.per_network && c.ticket.network_key == key;
    case admit_verdict::over_total:
    case admit_verdict::admitted:
      break;
  }
  return true;
}

connection *worker::oldest_unproductive(const sockaddr_storage &peer, admit_verdict verdict,
                                        time_ns now, int crowd_at_least) {
  // Both lists are in the order of accept (the request time-outs) or of the reply (the
  // waits after one), so the first match in each is its oldest; the search is bounded,
  // so that a flood at a limit costs each newcomer little.
  connection *oldest = nullptr;
  settings_.admit->with_address_counts([&](const auto &count) {
    const int at_least =
        crowd_at_least >= 0 ? crowd_at_least : 2 * count(make_address_key(peer)) + 2;
    for (const auto *list : {&deadlines_.waiting_for_request(), &deadlines_.lingering()}) {
      std::size_t looked = 0;
      for (connection *c = list->front(); c != nullptr && looked < EVICTION_SEARCH;
           c = std::remove_reference_t<decltype(*list)>::next(*c), ++looked) {
        // A request that has arrived and waits its turn in this round of events is not
        // idle: where silent clients come back at once, an honest client's connection
        // is soon older than all of theirs.
        // At an address's or a network's own limit, the places are the newcomer's own.
        const bool may_go = verdict != admit_verdict::over_total || at_least <= FEW_HELD_AT_LEAST ||
                            now - c->accepted_at >= IDLE_GRACE ||
                            (c->ticket.per_address && count(c->ticket.key) >= at_least);
        if (!may_go) {
          continue;  // the cheap test first: a crowd's newcomers look at many young ones
        }
        const bool unproductive = (c->state == phase::request && !has_input_waiting(*c)) ||
                                  c->state == phase::ping_linger;
        if (unproductive && counts_against(*c, peer, verdict)) {
          if (oldest == nullptr || c->accepted_at < oldest->accepted_at) {
            oldest = c;
          }
          break;
        }
      }
    }
  });
  return oldest;
}

bool worker::has_input_waiting(const connection &c) {
  unsigned char first = 0;
  return ::recv(c.socket.get(), &first, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

time_ns worker::quiet_since(const connection &c) {
  // A download's client may take nothing while its socket is full: what it took counts,
  // where the budget has counted it.
  return c.state == phase::download && c.budget.counted() && c.budget.delivered_at() > 0
             ? std::max(c.budget.delivered_at(), c.moved_at)
             : c.moved_at;
}

int worker::crowd_at_least(const sockaddr_storage &peer) {
  int holds = 0;
  settings_.admit->with_address_counts(
      [&](const auto &count) { holds = count(make_address_key(peer)); });
  return 2 * holds + 2;
}

connection *worker::least_productive_stream(const sockaddr_storage &peer, admit_verdict verdict,
                                            time_ns now, int crowd_at_least) {
  // First the stream that has moved nothing for the longest, if that is QUIET_STREAM or
  // more; else, from an address that holds at least twice the newcomer's connections
  // and two more, the one of the address that holds most that has moved nothing for
  // QUIET_FROM_CROWD: a crowd that comes back at once cannot keep its streams young,
  // and a crowd's own newcomers, holding about as many, do not churn each other.
  connection *quietest = nullptr;
  int quietest_rank = 0;
  settings_.admit->with_address_counts([&](const auto &count) {
    const int at_least =
        crowd_at_least >= 0 ? crowd_at_least : 2 * count(make_address_key(peer)) + 2;
    std::size_t looked = 0;
    for (connection *c = deadlines_.streams_checked().front();
         c != nullptr && looked < EVICTION_SEARCH;
         c = deadlines::progress_queue::next(*c), ++looked) {
      if ((c->state != phase::download && c->state != phase::upload) ||
          !counts_against(*c, peer, verdict)) {
        continue;
      }
      const time_ns quiet = now - quiet_since(*c);
      const int holds = c->ticket.per_address ? count(c->ticket.key) : 0;
      const int rank = quiet >= QUIET_STREAM                            ? ANY_SOURCE
                       : quiet >= QUIET_FROM_CROWD && holds >= at_least ? holds
                                                                        : 0;
      if (rank > 0 && (quietest == nullptr || rank > quietest_rank ||
                       (rank == quietest_rank && quiet_since(*c) < quiet_since(*quietest)))) {
        quietest = c;
        quietest_rank = rank;
      }
    }
  });
  return quietest;
}

connection *worker::quietest_stream(const sockaddr_storage &peer, admit_verdict verdict,
                                    time_ns now, int crowd_at_least) {
  for (int tried = 0; tried < STREAMS_TRIED; ++tried) {
    connection *quietest = least_productive_stream(peer, verdict, now, crowd_at_least);
    if (quietest == nullptr) {
      return nullptr;
    }
    if (quietest->state == phase::download) {
      // Its client may have read since its last count.
      (void)budget_.after_turn(*quietest, now);
      // Its data waiting on the line keeps it, unless its client holds back a window it
      // does not take: a never-reader with a tiny receive buffer looks like a line
      // that lost a segment.
      // A client that took data at a reader's pace over its last spans has paused (its
      // program or its CPU), not stopped: its shut window is not a never-reader's, and
      // only the quiet span that holds for any source takes it.
      const time_ns quiet = now - quiet_since(*quietest);
      const bool was_reading =
          quietest->budget.delivery_rate() >= READING_PACE && quiet < QUIET_STREAM;
      if (quiet < QUIET_FROM_CROWD || was_reading ||
          (waits_on_line(quietest->socket.get()) && !window_nearly_shut(quietest->socket.get()))) {
        // It reads after all, or its data waits on the line with its client's window
        // open: not taken, and not looked at again for a while.
        quietest->moved_at = now;
        continue;
      }
    }
    if (quiet_streams_ > 0) {
      --quiet_streams_;  // told to the others when it closes
    }
    return quietest;
  }
  return nullptr;
}

bool worker::serve_waiting_requests(time_ns now) {
  // The newest first: a request that came with the handshake waits on one accepted a
  // moment ago, where the oldest are clients that send nothing. Taken first, since
  // serving one takes it off the list.
  std::array<connection *, WAITING_SERVED> waiting{};
  std::size_t found = 0;
  std::size_t looked = 0;
  for (connection *c = deadlines_.waiting_for_request().back();
       c != nullptr && found < waiting.size() && looked < WAITING_LOOKED;
       c = deadlines::timer_queue::prev(*c), ++looked) {
    if (c->state == phase::request && has_input_waiting(*c)) {
      waiting[found++] = c;
    }
  }
  for (std::size_t i = 0; i < found; ++i) {
    connection &c = *waiting[i];
    if (c.socket && c.state == phase::request) {  // not closed by one served before it
      c.readable = true;
      serve(c, now);
    }
  }
  return found > 0;
}

bool worker::take_stream_place(connection &c, time_ns now) {
  unsigned char first = 0;
  if (c.parser.started() || ::recv(c.socket.get(), &first, 1, MSG_PEEK | MSG_DONTWAIT) != 1 ||
      (first != REQUEST_DOWNLOAD && first != REQUEST_UPLOAD)) {
    return true;  // a probe, or nothing yet: answered in the place it has
  }
  if (settings_.admit->try_start_stream()) {
    c.holds_stream_place = true;
    return true;
  }
  // Its own connection is counted already: what it asks of a crowd is what it would have
  // asked as a newcomer.
  const int at_least = crowd_at_least(c.peer) - 2;
  connection *victim =
      quietest_stream(c.peer, admit_verdict::over_total, now, std::max(at_least, 2));
  if (victim == nullptr) {
    count_refusal(c.peer, admit_verdict::over_total, now);
    close_connection(c, end_kind::limit_total, now);
    return false;
  }
  report_eviction(*victim, admit_verdict::over_total, format_address(c.peer), now);
  victim->holds_stream_place = false;  // its place among the streams passes to the newcomer
  c.holds_stream_place = true;
  close_connection(*victim, end_kind::evicted, now);
  return true;
}

admit_verdict worker::evict_for(const sockaddr_storage &peer, admit_verdict verdict,
                                admission_ticket *ticket, time_ns now) {
  const bool kept_places =
      verdict == admit_verdict::over_total && settings_.admit->reserves_places();
  // Where the last places are kept, a connection accepted a moment ago (an honest
  // client's, whose request is on its way, as likely as a crowd's) goes only once the
  // requests that wait have been read.
  connection *victim = oldest_unproductive(peer, verdict, now, kept_places ? NONE_YOUNG : -1);
  // At the total limit the last places are not for streams: a stream gives its place
  // only to a stream's request, once that has come, so that a newcomer whose request
  // is on its way never has to look like a probe to take one.
  if (victim == nullptr && !kept_places) {
    victim = quietest_stream(peer, verdict, now);
  }
  if (victim == nullptr && kept_places) {
    if (serve_waiting_requests(now)) {
      // The requests that held the last places have been read: a stream's went among
      // the streams or was refused, a probe's was answered.
      verdict = settings_.admit->admit(peer, ticket);
      if (verdict != admit_verdict::over_total) {
        return verdict;
      }
    }
    victim = oldest_unproductive(peer, verdict, now);
  }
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

admit_verdict worker::admit_ahead_of_eviction(const sockaddr_storage &peer,
                                              admission_ticket *ticket) {
  if (settings_.board == nullptr) {
    return admit_verdict::over_total;
  }
  // Counted before the newcomer is, as on its own worker.
  const int at_least = crowd_at_least(peer);
  const admit_verdict verdict =
      settings_.admit->admit_ahead(peer, ticket, eviction_board::PLACES_AHEAD);
  if (verdict == admit_verdict::admitted &&
      !settings_.board->ask_another(settings_.index, at_least)) {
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
  board.serve_requests(settings_.index, [&](int at_least) {
    connection *victim = oldest_unproductive(any, admit_verdict::over_total, now, at_least);
    if (victim == nullptr && !settings_.admit->reserves_places()) {
      victim = quietest_stream(any, admit_verdict::over_total, now, at_least);
    }
    if (victim == nullptr) {
      return false;  // gone busy or closed since this worker published its count
    }
    report_eviction(*victim, admit_verdict::over_total, "a newcomer on another worker", now);
    close_connection(*victim, end_kind::evicted, now);  // its place goes back to the count
    return true;
  });
  // A download counted over the budget on another worker, whose room comes from here.
  board.serve_room_requests(settings_.index,
                            [&](int at_least) { budget_.on_room_request(at_least, now); });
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

void worker::report_eviction(const connection &victim, admit_verdict verdict,
                             const std::string &newcomer, time_ns now) {
  const limit_hit hit = hit_of(verdict);
  worker_counts::add(*hit.evicted);
  report_throttled(eviction_events_, event_kind::limit_reached, now, [&] {
    return std::string(hit.name) + " reached (" + std::to_string(hit.size) + " open): evicted " +
           format_address(victim.peer) + ", idle for " +
           std::to_string((now - victim.accepted_at) / NS_PER_MS) + " ms, for " + newcomer;
  });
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
  report_throttled(*hit.events, event_kind::limit_reached, now, [&] {
    return std::string(hit.name) + " reached (" + std::to_string(hit.size) + " open): refused " +
           format_address(peer);
  });
}

void worker::pause_accepting(int error, time_ns now) {
  report_throttled(accept_error_events_, event_kind::system_error, now, [&] {
    return std::string("accept: ") + std::strerror(error) + "; pausing new connections for " +
           std::to_string(ACCEPT_PAUSE / NS_PER_MS) + " ms";
  });
  // Pending connections stay queued in the kernel; a level-triggered listener that
  // cannot be drained would otherwise wake this loop without end.
  set_accepting(false, now);
  deadlines_.arm(deadline_kind::resume_accept, now + ACCEPT_PAUSE);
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
  report_throttled(descriptor_events_, event_kind::limit_reached, now, [&] {
    return "out of descriptors (open-file limit reached): refused " + format_address(peer);
  });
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
  report_throttled(epoll_ctl_error_events_, event_kind::system_error, now,
                   [&] { return std::string("epoll_ctl: ") + std::strerror(error); });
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
    set_timer(c, deadline_kind::request, now + settings_.limit.request_timeout_ms * NS_PER_MS);
  }
  // No serve() here: adding an edge-triggered socket to epoll reports its current
  // readiness, so a request that came with the handshake arrives as an event.
  return &c;
}

}  // namespace tarvik::server
