// The worker's part of the queue budget: what each download's socket holds, counted
// again after its turns and, while the budget is full, every BUDGET_SWEEP; what it may
// write in a turn; and the room a new download may take from a stalled one.
#include "download_budget.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "client_address.h"
#include "socket_queue.h"

namespace tarvik::server {

namespace {

// Unsent bytes a download may leave queued in its socket. Without a bound the kernel
// grows a send buffer to tcp_wmem's maximum (4 MiB by default) for a client that
// never reads, and a few hundred such clients push the whole host past tcp_mem. A
// megabyte keeps several milliseconds of a 10 Gbit/s stream queued, so a fast client
// never waits for it.
constexpr int UNSENT_LIMIT = 1 << 20;
// How long a download's client must have taken nothing for its download to be reset
// when the queue budget is full and a new request comes: a client on the slowest line
// served (64 kbit/s) takes a segment every 200 ms.
constexpr time_ns IDLE_DOWNLOAD = IDLE_DOWNLOAD_MS * NS_PER_MS;
// Downloads looked at, at most, for one to reset for a newcomer.
constexpr std::size_t ROOM_SEARCH = 4096;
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

}  // namespace

download_budget::download_budget(setup s)
    : s_(std::move(s)),
      // With the stall checks off, the default stall time still marks a download as a
      // candidate for its room.
      long_idle_((s_.stall_timeout_ms > 0 ? s_.stall_timeout_ms : limits{}.stall_timeout_ms) *
                 NS_PER_MS) {}

bool download_budget::takes_a_first_share(const connection &c, std::uint64_t delivered,
                                          time_ns now) {
  const budget_share &b = c.budget;
  return b.delivery_rate_ == 0 && delivered >= b.rate_mark_bytes_ + FIRST_SHARE_BYTES &&
         now - b.rate_mark_at_ >= RATE_SPAN / 10;
}

bool download_budget::is_stalled(const connection &c, time_ns now) {
  return c.budget.counted_ && c.state == phase::download && c.budget.charged_ > 0 &&
         now - c.budget.delivered_at_ >= IDLE_DOWNLOAD;
}

void download_budget::on_request_waiting(connection &c, time_ns now) {
  if (c.state != phase::request || !c.readable || c.budget.counted_ || s_.shared == nullptr ||
      !s_.shared->nearly_full() || !asks_for_download(c)) {
    return;
  }
  if (s_.shared->try_start_download(c.peer, &c.budget.reserved_)) {
    c.budget.counted_ = true;
  } else {
    make_room_for(c, now);
  }
}

bool download_budget::on_download_request(connection &c, time_ns now) {
  if (s_.shared == nullptr || c.budget.counted_) {  // counted already: in an evicted one's place
    return true;
  }
  if (!s_.shared->try_start_download(c.peer, &c.budget.reserved_)) {
    report_refusal(c, now);
    return false;
  }
  c.budget.counted_ = true;
  return true;
}

void download_budget::begin_download(connection &c) {
  budget_share &b = c.budget;
  b.unsent_limit_ = UNSENT_LIMIT;
  if (b.counted_) {
    // Its client has taken nothing yet: it starts with the least and earns more.
    b.unsent_limit_ = std::min(b.unsent_limit_, s_.shared->earned_unsent_limit(0));
  }
  // Before the first byte: the first turn alone would otherwise fill the socket.
  (void)::setsockopt(c.socket.get(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &b.unsent_limit_,
                     sizeof b.unsent_limit_);
}

// A counted download writes no more than keeps its socket within its reservation in
// the queue budget; the reservation grows first, up to what its client's rate earns, as
// far as the budget has room. The socket's memory only shrinks between turns
// (acknowledged data goes), so what it held after the last one bounds it now. 0, with
// c.pace_at set, when there is no room: the socket is still writable and no event would
// come, so it looks again after a wait that doubles while there is none, from
// RESERVE_WAIT_LEAST (a few round trips of a local link, so that a reader held at the
// floor by a full budget still moves) to RESERVE_WAIT_MOST. A write the reservation cuts
// short is cut to whole segments. A download not counted writes what it wants.
std::size_t download_budget::turn_room(connection &c, std::size_t wanted, time_ns now) {
  budget_share &b = c.budget;
  if (!b.counted_) {
    return wanted;
  }
  constexpr time_ns RESERVE_WAIT_LEAST = NS_PER_MS / 20;
  constexpr time_ns RESERVE_WAIT_MOST = NS_PER_S / 4;
  // The kernel counts each buffer's own overhead with the data: well under a
  // sixteenth of what a write adds, and a few KiB for the buffers it starts.
  const auto room = [&b] {
    const std::int64_t spare = b.reserved_ - b.charged_;
    return spare - spare / 16 - 4096;
  };
  queue_budget &shared = *s_.shared;
  const auto want = static_cast<std::int64_t>(wanted);
  b.reserved_ += shared.claim_owed(&b.owed_);  // what the download it replaced gave back
  if (room() < want) {
    b.charged_ = send_queue_memory(c.socket.get());  // what was acknowledged since is free
  }
  const std::int64_t ceiling = shared.reservation_ceiling(b.delivery_rate_);
  if (b.reserved_ > ceiling) {
    // Earned when the budget was emptier: what its socket no longer holds goes back
    // now, before it is written again, so that the floors of downloads counted since
    // find room.
    b.charged_ = send_queue_memory(c.socket.get());
    const std::int64_t keep = std::max(b.charged_, ceiling);
    if (b.reserved_ > keep) {
      shared.release(b.reserved_ - keep);
      b.reserved_ = keep;
    }
  }
  const std::int64_t need = std::min(ceiling, b.charged_ + want + want / 8 + 4096);
  if (need > b.reserved_) {
    b.reserved_ += shared.reserve_up_to(need - b.reserved_);
  }
  const std::int64_t can = room();
  if (can <= 0) {
    b.reserve_wait_ = std::clamp(2 * b.reserve_wait_, RESERVE_WAIT_LEAST, RESERVE_WAIT_MOST);
    c.pace_at = now + b.reserve_wait_;
    return 0;
  }
  b.reserve_wait_ = 0;
  if (can < want) {
    // Cut short by the reservation: whole segments only, so that the write does not
    // end in a short one. On a slow line a short segment takes a packet's place in the
    // router's queue like a full one, and after a loss the segments behind it are cut
    // at other places than those first sent: a 24 kbit/s download behind a deep queue
    // that wrote 11,264 bytes (seven segments and a short one) first stood still for
    // good, where writes of whole segments came through its back-off.
    int mss = 0;
    socklen_t length = sizeof mss;
    if (::getsockopt(c.socket.get(), IPPROTO_TCP, TCP_MAXSEG, &mss, &length) == 0 && mss > 0 &&
        can >= mss) {
      return static_cast<std::size_t>(can / mss * mss);
    }
  }
  return static_cast<std::size_t>(std::min(want, can));
}

std::optional<std::uint64_t> download_budget::after_turn(connection &c, time_ns now) {
  if (!c.budget.counted_) {
    return std::nullopt;
  }
  return recount(c, now);
}

void download_budget::on_close(connection &c) {
  budget_share &b = c.budget;
  if (b.counted_) {
    // What the socket holds goes with it: reset when anything is still queued.
    s_.shared->end_download(c.peer, b.reserved_, b.owed_);
    b.reserved_ = 0;
    b.owed_ = 0;
    b.counted_ = false;
  }
}

void download_budget::on_room_request(int at_least, time_ns now) {
  if (s_.shared != nullptr) {
    (void)reset_stalled(at_least, now);
  }
}

bool download_budget::asks_for_download(const connection &c) {
  unsigned char first = 0;
  return !c.parser.started() && ::recv(c.socket.get(), &first, 1, MSG_PEEK | MSG_DONTWAIT) == 1 &&
         first == REQUEST_DOWNLOAD;
}

int download_budget::room_rank(const connection &c, int source_holds, time_ns now) const {
  return now - c.budget.delivered_at_ >= long_idle_ ? ANY_SOURCE : source_holds;
}

connection *download_budget::idlest_stalled(int source_holds_at_least, time_ns now) {
  connection *idlest = nullptr;
  int idlest_rank = 0;
  s_.shared->with_source_counts([&](const auto &downloads_from) {
    std::size_t looked = 0;
    for (connection *c = s_.lists->streams_checked().front(); c != nullptr && looked < ROOM_SEARCH;
         c = deadlines::progress_queue::next(*c), ++looked) {
      if (!is_stalled(*c, now)) {
        continue;
      }
      // The idlest of those that have taken nothing for the stall time, whatever their
      // source holds; else the idlest from the source that holds most.
      const int rank = room_rank(*c, downloads_from(queue_budget::source_of(c->peer)), now);
      if (rank >= source_holds_at_least &&
          (idlest == nullptr || rank > idlest_rank ||
           (rank == idlest_rank && c->budget.delivered_at_ < idlest->budget.delivered_at_))) {
        idlest = c;
        idlest_rank = rank;
      }
    }
  });
  return idlest;
}

bool download_budget::reset_stalled(int source_holds_at_least, time_ns now) {
  // A victim's count is looked at again after a fresh count of what its client took,
  // which may show that it reads after all: then the next idlest is tried.
  for (int tries = 0; tries < ROOM_TRIES; ++tries) {
    connection *idlest = idlest_stalled(source_holds_at_least, now);
    if (idlest == nullptr) {
      return false;
    }
    recount(*idlest, now);  // its client may have read since its last count
    if (now - idlest->budget.delivered_at_ >= IDLE_DOWNLOAD &&
        waits_on_line(idlest->socket.get())) {
      // Its client's window is open and its data waits on the line: an outage or a
      // lossy line, not a client that stopped reading. Not a candidate for a while.
      idlest->budget.delivered_at_ = now;
    } else if (now - idlest->budget.delivered_at_ >= IDLE_DOWNLOAD) {
      worker_counts::add(s_.counts->evicted_queue_budget);
      reset_on_close(idlest->socket.get());
      s_.close(*idlest, end_kind::stalled, now);
      return true;
    }
  }
  return false;
}

void download_budget::make_room_for(connection &newcomer, time_ns now) {
  queue_budget &budget = *s_.shared;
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
  const bool made_room = reset_stalled(mine + 2, now) ||
                         (s_.board != nullptr && s_.board->ask_for_room(s_.index, mine + 2));
  if (made_room) {
    budget.start_download_in_place(newcomer.peer);
    budget_share &b = newcomer.budget;
    b.owed_ = queue_budget::LEAST_UNSENT;
    b.reserved_ = budget.claim_owed(&b.owed_);
    b.counted_ = true;
  } else {
    budget.cancel_owed(queue_budget::LEAST_UNSENT);
  }
}

bool download_budget::wants_sweep() const {
  return s_.shared != nullptr && !s_.lists->streams_checked().empty() && !s_.shared->has_room();
}

void download_budget::on_sweep(time_ns now) {
  if (!wants_sweep()) {
    return;
  }
  for (connection *c = s_.lists->streams_checked().front(); c != nullptr;
       c = deadlines::progress_queue::next(*c)) {
    if (c->budget.counted_ && c->state == phase::download) {
      recount(*c, now);
    }
  }
  next_sweep_ = now + BUDGET_SWEEP;
  if (s_.board != nullptr) {
    std::size_t stalled = 0;
    int most_held = 0;
    s_.shared->with_source_counts([&](const auto &downloads_from) {
      for (connection *c = s_.lists->streams_checked().front(); c != nullptr;
           c = deadlines::progress_queue::next(*c)) {
        const int held = room_rank(*c, downloads_from(queue_budget::source_of(c->peer)), now);
        if (is_stalled(*c, now) && held >= 2) {
          ++stalled;
          most_held = std::max(most_held, held);
        }
      }
    });
    s_.board->publish_stalled(s_.index, stalled, most_held);
  }
}

std::uint64_t download_budget::recount(connection &c, time_ns now) {
  budget_share &b = c.budget;
  // A client that never reads still takes a few bytes now and then, as its kernel
  // packs what it holds and opens its window a little: only as much as the stall rule
  // asks of a stream in IDLE_DOWNLOAD counts as taking something.
  const std::uint64_t delivered = delivered_bytes(c);
  if (delivered >=
          b.delivered_seen_ + stall_floor_bytes(static_cast<int>(IDLE_DOWNLOAD / NS_PER_MS)) ||
      b.delivered_at_ == 0) {
    b.delivered_seen_ = delivered;
    b.delivered_at_ = now;
  }
  if (b.rate_mark_at_ == 0) {
    b.rate_mark_at_ = now;
    b.rate_mark_bytes_ = delivered;
  } else if (now - b.rate_mark_at_ >= RATE_SPAN || takes_a_first_share(c, delivered, now)) {
    // A client that stops taking loses half of what it earned each span.
    const double per_s = static_cast<double>(delivered - std::min(delivered, b.rate_mark_bytes_)) *
                         static_cast<double>(NS_PER_S) / static_cast<double>(now - b.rate_mark_at_);
    b.delivery_rate_ = std::max(static_cast<std::int64_t>(per_s), b.delivery_rate_ / 2);
    b.rate_mark_at_ = now;
    b.rate_mark_bytes_ = delivered;
  }
  b.charged_ = send_queue_memory(c.socket.get());
  // A reservation beyond what its client's rate earns now, and beyond what its socket
  // holds, goes back to the budget for others.
  const std::int64_t keep = std::max(b.charged_, s_.shared->reservation_ceiling(b.delivery_rate_));
  if (b.reserved_ > keep) {
    s_.shared->release(b.reserved_ - keep);
    b.reserved_ = keep;
  }
  if (c.state != phase::download) {
    return delivered;
  }
  const int limit = std::min(UNSENT_LIMIT, s_.shared->earned_unsent_limit(b.delivery_rate_));
  if (limit != b.unsent_limit_) {
    b.unsent_limit_ = limit;
    (void)::setsockopt(c.socket.get(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof limit);
  }
  return delivered;
}

void download_budget::report_refusal(const connection &c, time_ns now) {
  worker_counts::add(s_.counts->refused_queue_budget);
  const queue_budget &b = *s_.shared;
  send_throttled(s_.on_event, refusal_events_, event_kind::limit_reached, now, [&] {
    return "queue budget full (" + std::to_string(b.queued() >> 10) + " of " +
           std::to_string(b.budget() >> 10) + " KiB queued by " + std::to_string(b.downloads()) +
           " downloads): refused download of " + format_address(c.peer);
  });
}

}  // namespace tarvik::server
