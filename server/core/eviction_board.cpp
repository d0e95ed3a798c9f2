#include "eviction_board.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tarvik::server {

eviction_board::eviction_board(std::size_t workers)
    : count_(workers), slots_(std::make_unique<slot[]>(workers)) {
  for (std::size_t i = 0; i < count_; ++i) {
    // One counter per asking worker, starting at zero, so the target knows whom to answer.
    slots_[i].asked_by = std::make_unique<std::atomic<int>[]>(workers);
    slots_[i].room_asked_by = std::make_unique<std::atomic<int>[]>(workers);
  }
}

bool eviction_board::prepare(std::string *error) {
  for (std::size_t i = 0; i < count_; ++i) {
    // Non-blocking, so that quiet() returns at once when nothing has been written.
    slots_[i].wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!slots_[i].wake) {
      *error = std::string("eventfd: ") + std::strerror(errno);
      return false;
    }
  }
  return true;
}

int eviction_board::descriptor(std::size_t worker) const { return slots_[worker].wake.get(); }

void eviction_board::publish_idle(std::size_t worker, std::size_t idle) {
  std::atomic<std::size_t> &mine = slots_[worker].idle;
  // Skips the store when nothing changed, which spares the other workers' cached copies of this
  // slot.
  if (mine.load(std::memory_order_relaxed) != idle) {
    mine.store(idle, std::memory_order_relaxed);
  }
}

void eviction_board::publish_stalled(std::size_t worker, std::size_t stalled, int most_held) {
  slot &mine = slots_[worker];
  mine.stalled_most_held.store(most_held, std::memory_order_relaxed);
  if (mine.stalled.load(std::memory_order_relaxed) != stalled) {
    mine.stalled.store(stalled, std::memory_order_relaxed);
  }
}

void eviction_board::publish_quiet_crowd(std::size_t worker, std::size_t streams, int most_held) {
  slot &mine = slots_[worker];
  mine.quiet_crowd_most_held.store(most_held, std::memory_order_relaxed);
  if (mine.quiet_crowd.load(std::memory_order_relaxed) != streams) {
    mine.quiet_crowd.store(streams, std::memory_order_relaxed);
  }
}

std::size_t eviction_board::take_largest(std::atomic<std::size_t> slot::*hint,
                                         std::atomic<int> slot::*most_held, std::size_t from,
                                         int most_held_at_least) {
  // The workers are few (one per core): a look at each costs less than one accept.
  std::size_t best = count_;
  std::size_t most = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    const std::size_t value = (slots_[i].*hint).load(std::memory_order_relaxed);
    if (i != from && value > most &&
        (slots_[i].*most_held).load(std::memory_order_relaxed) >= most_held_at_least) {
      best = i;
      most = value;
    }
  }
  if (best != count_) {
    // One fewer in the hint at once, so that the next worker in need asks elsewhere
    // before this one has published again.
    std::size_t expected = most;
    (void)(slots_[best].*hint)
        .compare_exchange_strong(expected, most - 1, std::memory_order_relaxed);
  }
  return best;
}

bool eviction_board::ask_another(std::size_t from, int at_least) {
  std::size_t best = take_largest(&slot::idle, &slot::stalled_most_held, from, 0);
  if (best == count_) {
    best = take_largest(&slot::quiet_crowd, &slot::quiet_crowd_most_held, from, at_least);
  }
  if (best == count_) {
    return false;
  }
  slots_[from].evict_at_least.store(at_least, std::memory_order_relaxed);
  slots_[best].asked_by[from].fetch_add(1, std::memory_order_relaxed);
  wake(best);
  return true;
}

bool eviction_board::ask_for_room(std::size_t from, int at_least) {
  const std::size_t best = take_largest(&slot::stalled, &slot::stalled_most_held, from, at_least);
  if (best == count_) {
    return false;
  }
  slots_[from].room_at_least.store(at_least, std::memory_order_relaxed);
  slots_[best].room_asked_by[from].fetch_add(1, std::memory_order_relaxed);
  wake(best);
  return true;
}

void eviction_board::quiet(std::size_t worker) {
  // Before the counts are taken: whatever comes after this read wakes the worker again.
  std::uint64_t drained = 0;
  (void)!::read(slots_[worker].wake.get(), &drained, sizeof drained);
}

// Exchanging with zero hands out each answer once; one arriving afterwards stays for the next
// call.
eviction_board::answers eviction_board::take_answers(std::size_t worker) {
  slot &mine = slots_[worker];
  answers out;
  out.given = mine.given.exchange(0, std::memory_order_relaxed);
  out.refused = mine.refused.exchange(0, std::memory_order_relaxed);
  return out;
}

void eviction_board::answer(std::size_t asker, bool given) {
  (given ? slots_[asker].given : slots_[asker].refused).fetch_add(1, std::memory_order_relaxed);
  wake(asker);
}

void eviction_board::wake(std::size_t worker) {
  const std::uint64_t one = 1;
  // Cannot fail short of a counter overflow, which single writes never reach.
  (void)!::write(slots_[worker].wake.get(), &one, sizeof one);
}

}  // namespace tarvik::server
