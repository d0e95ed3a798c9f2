#include "deadlines.h"

#include <algorithm>
#include <cassert>

namespace tarvik::server {

void deadlines::set_timer(connection &c, deadline_kind list, time_ns deadline) {
  assert(timer_at(list) < TIMER_LISTS);
  clear_timer(c);
  c.deadline = deadline;
  c.on_timer = list;
  timers_[timer_at(list)].push_back(c);
}

void deadlines::clear_timer(connection &c) {
  if (c.on_timer != deadline_kind::none) {
    timers_[timer_at(c.on_timer)].remove(c);
  }
  c.on_timer = deadline_kind::none;
}

void deadlines::forget(connection &c) {
  clear_timer(c);
  progress_.remove(c);
  paced_.remove(c);
}

void deadlines::arm(deadline_kind own, time_ns at) {
  assert(own_slot(own) < OWN);
  own_armed_[own_slot(own)] = true;
  own_at_[own_slot(own)] = at;
}

void deadlines::disarm(deadline_kind own) {
  assert(own_slot(own) < OWN);
  own_armed_[own_slot(own)] = false;
}

// Looks only at the head of each queue, relying on their order. With heads due at 50 and 30 and an
// own deadline armed at 40, the result is 30.
time_ns deadlines::earliest() const {
  time_ns until = -1;
  const auto earlier = [&until](time_ns t) { until = until < 0 ? t : std::min(until, t); };
  for (const timer_queue &list : timers_) {
    if (!list.empty()) {
      earlier(list.front()->deadline);
    }
  }
  if (!progress_.empty()) {
    earlier(progress_.front()->progress_due);
  }
  if (!paced_.empty()) {
    earlier(paced_.top()->pace_at);
  }
  for (std::size_t i = 0; i < OWN; ++i) {
    if (own_armed_[i]) {
      earlier(own_at_[i]);
    }
  }
  return until;
}

}  // namespace tarvik::server
