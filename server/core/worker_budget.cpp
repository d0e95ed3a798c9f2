// The worker's part of the queue budget: what each download's socket holds, counted
// again after its turns and, while the budget is full, every BUDGET_SWEEP; and the room
// a new download may take from a stalled one.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>

#include "client_address.h"
#include "socket_queue.h"
#include "worker.h"

namespace tarvik::server {

namespace {

// How long a download's client must have taken nothing for its download to be reset
// when the queue budget is full and a new request comes: a client on the slowest line
// served (64 kbit/s) takes a segment every 200 ms.
constexpr time_ns IDLE_DOWNLOAD = IDLE_DOWNLOAD_MS * NS_PER_MS;
// Downloads counted again, at most, when the budget is full and a download comes: each
// one that shows its client has read after all sends the search on to the next.
constexpr int ROOM_TRIES = 4;
// How often, while the budget is full, what every download's client took is counted:
// a download whose socket is full gets no turns, and its count would otherwise be as
// old as its last turn, so that its client's last bytes would seem taken only when
// next looked at.
constexpr time_ns BUDGET_SWEEP = NS_PER_S / 4;
// The shortest span over which what a download's client took is turned into its
// delivery rate: a few turns of a fast stream, a few segments of a slow one.
constexpr time_ns RATE_SPAN = NS_PER_S / 10;

// A download that has earned nothing yet but whose client has taken FIRST_SHARE_BYTES
// over a tenth of RATE_SPAN: its first rate is measured then, so that a reader does not
// spend its first span at the floor (a client that stops reading after its receive
// buffer's worth takes far less).
constexpr std::uint64_t FIRST_SHARE_BYTES = 64 << 10;
bool takes_a_first_share(const connection &c, std::uint64_t delivered, time_ns now) {
  return c.delivery_rate == 0 && delivered >= c.rate_mark_bytes + FIRST_SHARE_BYTES &&
         now - c.rate_mark_at >= RATE_SPAN / 10;
}

// A counted download whose client has taken nothing for IDLE_DOWNLOAD or more.
bool is_stalled(const connection &c, time_ns now) {
  return c.budgeted && c.state == phase::download && c.charged > 0 &&
         now - c.delivered_at >= IDLE_DOWNLOAD;
}

}  // namespace

bool worker::asks_for_download(const connection &c) {
  unsigned char first = 0;
  return !c.parser.started() && ::recv(c.socket.get(), &first, 1, MSG_PEEK | MSG_DONTWAIT) == 1 &&
         first == REQUEST_DOWNLOAD;
}

int worker::room_rank(const connection &c, int source_holds, time_ns now) const {
  return now - c.delivered_at >= long_idle_ ? ANY_SOURCE : source_holds;
}

connection *worker::idlest_stalled(int source_holds_at_least, time_ns now) {
  connection *idlest = nullptr;
  int idlest_rank = 0;
  settings_.budget->with_source_counts([&](const auto &downloads_from) {
    std::size_t looked = 0;
    for (connection *c = deadlines_.streams_checked().front();
         c != nullptr && looked < EVICTION_SEARCH;
         c = deadlines::progress_queue::next(*c), ++looked) {
      if (!is_stalled(*c, now)) {
        continue;
      }
      // The idlest of those that have taken nothing for the stall time, whatever their
      // source holds; else the idlest from the source that holds most.
      const int rank = room_rank(*c, downloads_from(queue_budget::source_of(c->peer)), now);
      if (rank >= source_holds_at_least &&
          (idlest == nullptr || rank > idlest_rank ||
           (rank == idlest_rank && c->delivered_at < idlest->delivered_at))) {
        idlest = c;
        idlest_rank = rank;
      }
    }
  });
  return idlest;
}

bool worker::reset_stalled(int source_holds_at_least, time_ns now) {
  // A victim's count is looked at again after a fresh count of what its client took,
  // which may show that it reads after all: then the next idlest is tried.
  for (int tries = 0; tries < ROOM_TRIES; ++tries) {
    connection *idlest = idlest_stalled(source_holds_at_least, now);
    if (idlest == nullptr) {
      return false;
    }
    recount_queue(*idlest, now);  // its client may have read since its last count
    if (now - idlest->delivered_at >= IDLE_DOWNLOAD && waits_on_line(idlest->socket.get())) {
      // Its client's window is open and its data waits on the line: an outage or a
      // lossy line, not a client that stopped reading. Not a candidate for a while.
      idlest->delivered_at = now;
    } else if (now - idlest->delivered_at >= IDLE_DOWNLOAD) {
      worker_counts::add(settings_.counts->evicted_queue_budget);
      reset_on_close(idlest->socket.get());
      close_connection(*idlest, end_kind::stalled, now);
      return true;
    }
  }
  return false;
}

void worker::make_room_for(connection &newcomer, time_ns now) {
  queue_budget &budget = *settings_.budget;
  int mine = 0;
  budget.with_source_counts([&](const auto &downloads_from) {
    mine = downloads_from(queue_budget::source_of(newcomer.peer));
  });
  // A download whose client has taken nothing for the stall time goes first, whatever
  // its source holds, so that a flood spread one download to an address cannot hold
  // the budget; one idle for less only from a source that keeps at least as many as
  // the newcomer's will hold: a reader starved for a moment then never loses its room
  // to its own source's newcomers, and no source loses its only such download to a
  // newcomer that has none. The kernel spreads connections over the
  // workers by a hash, so the stalled ones may all sit on another worker: then that
  // worker is asked to reset one in its place by the same rule, and the newcomer's
  // download is counted at once, a little over the budget, until it has.
  // The place in the budget goes straight to the newcomer, its count and its floor's
  // reservation: given back to all, the reservation could go to a download on another
  // worker first, which may be the flood's. So it is promised before the search, and
  // what the reset download gives back pays it.
  budget.promise_floor();
  const bool made_room =
      reset_stalled(mine + 2, now) ||
      (settings_.board != nullptr && settings_.board->ask_for_room(settings_.index, mine + 2));
  if (made_room) {
    budget.start_download_in_place(newcomer.peer);
    newcomer.owed = queue_budget::LEAST_UNSENT;
    newcomer.reserved = budget.claim_owed(&newcomer.owed);
    newcomer.budgeted = true;
  } else {
    budget.cancel_owed(queue_budget::LEAST_UNSENT);
  }
}

void worker::arm_budget_sweep() {
  if (sweeps_budget()) {
    deadlines_.arm(deadline_kind::budget_sweep, next_budget_sweep_);
  } else {
    // The board keeps the last sweep's hint: the budget's fill flickers as downloads
    // come and go, and only a worker whose budget is full asks.
    deadlines_.disarm(deadline_kind::budget_sweep);
  }
}

bool worker::sweeps_budget() const {
  return settings_.budget != nullptr && !deadlines_.streams_checked().empty() &&
         !settings_.budget->has_room();
}

void worker::sweep_budget(time_ns now) {
  for (connection *c = deadlines_.streams_checked().front(); c != nullptr;
       c = deadlines::progress_queue::next(*c)) {
    if (c->budgeted && c->state == phase::download) {
      recount_queue(*c, now);
    }
  }
  next_budget_sweep_ = now + BUDGET_SWEEP;
  if (settings_.board != nullptr) {
    std::size_t stalled = 0;
    int most_held = 0;
    settings_.budget->with_source_counts([&](const auto &downloads_from) {
      for (connection *c = deadlines_.streams_checked().front(); c != nullptr;
           c = deadlines::progress_queue::next(*c)) {
        const int held = room_rank(*c, downloads_from(queue_budget::source_of(c->peer)), now);
        if (is_stalled(*c, now) && held >= 2) {
          ++stalled;
          most_held = std::max(most_held, held);
        }
      }
    });
    settings_.board->publish_stalled(settings_.index, stalled, most_held);
  }
}

std::uint64_t worker::recount_queue(connection &c, time_ns now) {
  // A client that never reads still takes a few bytes now and then, as its kernel
  // packs what it holds and opens its window a little: only as much as the stall rule
  // asks of a stream in IDLE_DOWNLOAD counts as taking something.
  const std::uint64_t delivered = delivered_bytes(c);
  if (delivered >=
          c.delivered_seen + stall_floor_bytes(static_cast<int>(IDLE_DOWNLOAD / NS_PER_MS)) ||
      c.delivered_at == 0) {
    c.delivered_seen = delivered;
    c.delivered_at = now;
  }
  if (c.rate_mark_at == 0) {
    c.rate_mark_at = now;
    c.rate_mark_bytes = delivered;
  } else if (now - c.rate_mark_at >= RATE_SPAN || takes_a_first_share(c, delivered, now)) {
    // A client that stops taking loses half of what it earned each span.
    const double per_s = static_cast<double>(delivered - std::min(delivered, c.rate_mark_bytes)) *
                         static_cast<double>(NS_PER_S) / static_cast<double>(now - c.rate_mark_at);
    c.delivery_rate = std::max(static_cast<std::int64_t>(per_s), c.delivery_rate / 2);
    c.rate_mark_at = now;
    c.rate_mark_bytes = delivered;
  }
  c.charged = send_queue_memory(c.socket.get());
  // A reservation beyond what its client's rate earns now, and beyond what its socket
  // holds, goes back to the budget for others.
  const std::int64_t keep =
      std::max(c.charged, settings_.budget->reservation_ceiling(c.delivery_rate));
  if (c.reserved > keep) {
    settings_.budget->release(c.reserved - keep);
    c.reserved = keep;
  }
  if (c.state != phase::download) {
    return delivered;
  }
  const int limit = std::min(context_.unsent_limit > 0 ? context_.unsent_limit : INT32_MAX,
                             settings_.budget->earned_unsent_limit(c.delivery_rate));
  if (limit != c.unsent_limit) {
    c.unsent_limit = limit;
    (void)::setsockopt(c.socket.get(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof limit);
  }
  return delivered;
}

void worker::report_budget_refusal(const connection &c, time_ns now) {
  worker_counts::add(settings_.counts->refused_queue_budget);
  const queue_budget &b = *settings_.budget;
  report_throttled(budget_events_, event_kind::limit_reached, now, [&] {
    return "queue budget full (" + std::to_string(b.queued() >> 10) + " of " +
           std::to_string(b.budget() >> 10) + " KiB queued by " + std::to_string(b.downloads()) +
           " downloads): refused download of " + format_address(c.peer);
  });
}

}  // namespace tarvik::server
