// The worker's accept path: the accept loop, the refusal of a newcomer the admission
// policy turned away, the pause when the process runs short, the lack of descriptors,
// the new connection's place in the pool, and the eviction board's descriptor. Who is
// admitted, and whose place a newcomer takes, is the policy's (admission_policy.cpp).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client_address.h"
#include "worker.h"

namespace tarvik::server {

namespace {

// Accepts per listener event, so that a burst of new connections cannot starve the
// streams already running.
constexpr int ACCEPTS_PER_EVENT = 64;
// How long accepting pauses when the process is out of descriptors or memory.
constexpr time_ns ACCEPT_PAUSE = 100 * NS_PER_MS;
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
    const admit_decision decision = policy_.on_accept(peer, now);
    if (decision.verdict != admit_verdict::admitted) {
      refuse(peer, decision.end);
      socket.reset();
      continue;
    }
    connection *c = open_connection(std::move(socket), peer, decision.ticket, now);
    if (c != nullptr) {
      policy_.on_opened(*c, decision);
    }
  }
}

void worker::refuse(const sockaddr_storage &peer, end_kind end) {
  settings_.counts->count_end(exchange_kind::none, end, 0);
  report(peer, exchange_kind::none, 0, 0.0, end);
}

void worker::on_board(time_ns now) {
  eviction_board &board = *settings_.board;
  board.quiet(settings_.index);
  policy_.on_board(now);
  // A download counted over the budget on another worker, whose room comes from here.
  board.serve_room_requests(settings_.index,
                            [&](int at_least) { budget_.on_room_request(at_least, now); });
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
