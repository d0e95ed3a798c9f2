// Everything a worker must do at a time of its own: each connection's time-outs (the
// request, the wait after a probe reply, the stream limit, a download's drain), the
// stall checks of streams, paced streams' next turns, and the worker's own (accepting
// again after a pause, counting the budget again). One earliest() for the wait, one
// expire() that hands each due deadline to the worker, one forget() when a connection
// goes: a new kind of deadline is added here and to deadline_kind (connection.h).
#ifndef TARVIK_SERVER_CORE_DEADLINES_H
#define TARVIK_SERVER_CORE_DEADLINES_H

#include <array>
#include <cstddef>

#include "connection.h"
#include "intrusive_list.h"
#include "pace_queue.h"
#include "server_clock.h"

namespace tarvik::server {

class deadlines {
 public:
  using timer_queue = intrusive_list<connection, &connection::timer_link>;
  using progress_queue = intrusive_list<connection, &connection::progress_link>;

  // Puts the connection on one of the time-out lists (request, linger, stream or
  // drain), off the one it was on. Every entry of a list has the same length of time,
  // so appending keeps each list sorted by deadline and the earliest is always at the
  // front.
  void set_timer(connection &c, deadline_kind list, time_ns deadline);
  void clear_timer(connection &c);
  // A stream's next stall check, at c.progress_due: every check has the same length,
  // so appending keeps the list in order.
  void check_progress(connection &c) { progress_.push_back(c); }
  void drop_progress(connection &c) { progress_.remove(c); }
  // A paced stream's next turn, at c.pace_at.
  void pace(connection &c) { paced_.push(c); }
  void unpace(connection &c) { paced_.remove(c); }
  // Takes the connection off every list.
  void forget(connection &c);

  // The worker's own deadlines, one of each at most.
  void arm(deadline_kind own, time_ns at);
  void disarm(deadline_kind own);

  // The earliest deadline of all, or -1 when there is none.
  time_ns earliest() const;

  // Calls due(kind, connection) for each deadline that has come by `now`, kind by kind
  // in the order of deadline_kind, each list from its front (the connection is null for
  // the worker's own, which are disarmed first). For a connection, due() must take it
  // off the list it was found on or give it a later deadline there.
  template <typename on_due>
  void expire(time_ns now, const on_due &due) {
    for (const deadline_kind kind : {deadline_kind::request, deadline_kind::linger,
                                     deadline_kind::stream, deadline_kind::drain}) {
      timer_queue &list = timers_[timer_at(kind)];
      while (!list.empty() && list.front()->deadline <= now) {
        due(kind, list.front());
      }
    }
    while (!progress_.empty() && progress_.front()->progress_due <= now) {
      due(deadline_kind::progress, progress_.front());
    }
    while (!paced_.empty() && paced_.top()->pace_at <= now) {
      due(deadline_kind::pace, paced_.top());
    }
    expire_own(deadline_kind::budget_sweep, now, due);
    expire_own(deadline_kind::resume_accept, now, due);
    expire_own(deadline_kind::quiet_count, now, due);
  }

  // The connections that may be idle, for a search at a limit: waiting for their
  // request (in the order of accept), or for their client to close after a probe reply.
  const timer_queue &waiting_for_request() const {
    return timers_[timer_at(deadline_kind::request)];
  }
  const timer_queue &lingering() const { return timers_[timer_at(deadline_kind::linger)]; }
  std::size_t maybe_idle() const { return waiting_for_request().size() + lingering().size(); }
  // The streams whose stall is checked: every download and upload, while the check is on.
  const progress_queue &streams_checked() const { return progress_; }

 private:
  // The time-out lists and the worker's own deadlines, each indexed by its kind.
  static constexpr std::size_t TIMER_LISTS = 4;
  static constexpr std::size_t OWN = 3;
  static_assert(static_cast<std::size_t>(deadline_kind::request) == 0 &&
                    static_cast<std::size_t>(deadline_kind::linger) == 1 &&
                    static_cast<std::size_t>(deadline_kind::stream) == 2 &&
                    static_cast<std::size_t>(deadline_kind::drain) == TIMER_LISTS - 1,
                "the time-out lists come first");
  static_assert(static_cast<std::size_t>(deadline_kind::quiet_count) -
                            static_cast<std::size_t>(deadline_kind::budget_sweep) ==
                        OWN - 1 &&
                    static_cast<std::size_t>(deadline_kind::resume_accept) ==
                        static_cast<std::size_t>(deadline_kind::budget_sweep) + 1 &&
                    static_cast<std::size_t>(deadline_kind::none) ==
                        static_cast<std::size_t>(deadline_kind::quiet_count) + 1,
                "the worker's own come last, before none");
  static constexpr std::size_t timer_at(deadline_kind kind) {
    return static_cast<std::size_t>(kind);
  }
  static constexpr std::size_t own_slot(deadline_kind kind) {
    return static_cast<std::size_t>(kind) - static_cast<std::size_t>(deadline_kind::budget_sweep);
  }

  template <typename on_due>
  void expire_own(deadline_kind kind, time_ns now, const on_due &due) {
    const std::size_t i = own_slot(kind);
    if (own_armed_[i] && own_at_[i] <= now) {
      own_armed_[i] = false;
      due(kind, static_cast<connection *>(nullptr));
    }
  }

  std::array<timer_queue, TIMER_LISTS> timers_;
  progress_queue progress_;
  pace_queue paced_;
  std::array<bool, OWN> own_armed_{};
  std::array<time_ns, OWN> own_at_{};
};

}  // namespace tarvik::server

#endif
