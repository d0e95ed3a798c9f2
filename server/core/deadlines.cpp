#include "deadlines.h"

#include <algorithm>

namespace tarvik::server {

std::size_t deadlines::index_of(timer_list list) {
  switch (list) {
    case timer_list::request:
      return 0;
    case timer_list::linger:
      return 1;
    case timer_list::stream:
      return 2;
    case timer_list::drain:
    case timer_list::none:
      break;
  }
  return 3;
}

std::size_t deadlines::own_index(deadline_kind own) {
  return own == deadline_kind::budget_sweep ? 0 : own == deadline_kind::resume_accept ? 1 : 2;
}

void deadlines::set_timer(connection &c, timer_list list, time_ns deadline) {
  clear_timer(c);
  c.deadline = deadline;
  c.on_timer = list;
  timers_[index_of(list)].push_back(c);
}

void deadlines::clear_timer(connection &c) {
  if (c.on_timer != timer_list::none) {
    timers_[index_of(c.on_timer)].remove(c);
  }
  c.on_timer = timer_list::none;
}

void deadlines::forget(connection &c) {
  clear_timer(c);
  progress_.remove(c);
  paced_.remove(c);
}

void deadlines::arm(deadline_kind own, time_ns at) {
  own_armed_[own_index(own)] = true;
  own_at_[own_index(own)] = at;
}

void deadlines::disarm(deadline_kind own) { own_armed_[own_index(own)] = false; }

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
