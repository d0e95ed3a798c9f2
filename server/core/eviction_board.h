// Lets a worker at the connection limit that holds no idle connection of its own have
// one evicted on another worker. The kernel spreads connections over the workers by a
// hash, so the holders of the limit may all sit elsewhere; a newcomer refused for that
// alone would be refused by chance. Each worker publishes how many of its connections
// may be idle (a hint, never exact), and how many of its streams moved nothing for a
// moment from a source that holds two or more, with the most such a source holds; a
// worker in need admits its newcomer a little beyond the limit and asks the worker
// with the most idle ones, else the one with the most such streams whose sources hold
// at least what the newcomer's own place asks (twice its source's connections and two
// more), to evict its least productive one by the same rules as its own newcomers,
// which brings the count back. The answer comes back: when the other worker had none
// after all, the newcomer is refused then, as it would have been at once. Shared by
// all workers, without a lock.
#ifndef TARVIK_SERVER_CORE_EVICTION_BOARD_H
#define TARVIK_SERVER_CORE_EVICTION_BOARD_H

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "unique_fd.h"

namespace tarvik::server {

class eviction_board {
 public:
  // Places the workers may take beyond the connection limit while their requests are
  // on their way: each is given back within one turn of the other worker's loop, and
  // the descriptors they need come from what the server keeps spare.
  static constexpr int PLACES_AHEAD = 8;

  explicit eviction_board(std::size_t workers);

  // Makes each worker's descriptor; false with a message when the kernel refuses.
  bool prepare(std::string *error);
  // Readable while a request or an answer waits for `worker`; the worker watches it.
  int descriptor(std::size_t worker) const;

  // How many of the worker's connections may be idle now (a hint for the others).
  void publish_idle(std::size_t worker, std::size_t idle);
  // How many of the worker's streams moved nothing for a moment and come from a source
  // that holds two or more, and the most that any of those sources holds.
  void publish_quiet_crowd(std::size_t worker, std::size_t streams, int most_held);
  // Asks the other worker with the most idle connections, else the one with the most
  // quiet streams from sources holding `at_least` or more, to evict one for `from`;
  // false when no other worker says it has one.
  bool ask_another(std::size_t from, int at_least);

  // The queue budget's counterpart, for a download whose worker has no stalled
  // download to reset for it: each worker's budget sweep publishes how many of its
  // downloads are stalled and come from a source that holds two or more, and the most
  // that any of those sources holds. A worker in need asks the one with the most whose
  // sources hold at least `at_least` (the newcomer's own count + 2, the fair rule) to
  // reset one, and counts its newcomer's download at once, a little over the budget,
  // which the reset brings back; false when no other worker says it has one.
  void publish_stalled(std::size_t worker, std::size_t stalled, int most_held);
  bool ask_for_room(std::size_t from, int at_least);
  // Calls reset_one(at_least) once for each reset asked of `worker` since it last
  // looked, with the asker's latest `at_least`.
  template <typename reset_one>
  void serve_room_requests(std::size_t worker, const reset_one &reset) {
    slot &mine = slots_[worker];
    for (std::size_t asker = 0; asker < count_; ++asker) {
      const int asked = mine.room_asked_by[asker].exchange(0, std::memory_order_relaxed);
      const int at_least = slots_[asker].room_at_least.load(std::memory_order_relaxed);
      for (int i = 0; i < asked; ++i) {
        reset(at_least);
      }
    }
  }

  // Quiets `worker`'s descriptor until the next request or answer; then its requests
  // and answers are taken.
  void quiet(std::size_t worker);
  // Calls evict(at_least) once for each eviction asked of `worker` since it last
  // looked, with the asker's latest `at_least`, and sends each asker its answer:
  // whether evict() found one to evict.
  template <typename evict_one>
  void serve_requests(std::size_t worker, const evict_one &evict) {
    for (std::size_t asker = 0; asker < count_; ++asker) {
      const int asked = slots_[worker].asked_by[asker].exchange(0, std::memory_order_relaxed);
      const int at_least = slots_[asker].evict_at_least.load(std::memory_order_relaxed);
      for (int i = 0; i < asked; ++i) {
        answer(asker, evict(at_least));
      }
    }
  }
  // The answers to `worker`'s own requests since it last looked.
  struct answers {
    int given = 0;
    int refused = 0;
  };
  answers take_answers(std::size_t worker);

 private:
  struct alignas(64) slot {
    std::atomic<std::size_t> idle{0};
    std::unique_ptr<std::atomic<int>[]> asked_by;  // requests of it, by asking worker
    std::atomic<int> evict_at_least{2};            // of its own latest request
    std::atomic<std::size_t> quiet_crowd{0};
    std::atomic<int> quiet_crowd_most_held{0};
    std::atomic<std::size_t> stalled{0};
    std::atomic<int> stalled_most_held{0};
    std::unique_ptr<std::atomic<int>[]> room_asked_by;  // budget resets asked of it
    std::atomic<int> room_at_least{2};                  // of its own latest request
    std::atomic<int> given{0};                          // answers to its own requests
    std::atomic<int> refused{0};
    unique_fd wake;
  };
  void answer(std::size_t asker, bool given);
  // The other worker whose hint is largest (among those whose `most_held` is
  // `most_held_at_least` or more; 0: any), with the hint one fewer at once; count_ when
  // no other worker has any.
  std::size_t take_largest(std::atomic<std::size_t> slot::*hint, std::atomic<int> slot::*most_held,
                           std::size_t from, int most_held_at_least);
  void wake(std::size_t worker);

  std::size_t count_;
  std::unique_ptr<slot[]> slots_;
};

}  // namespace tarvik::server

#endif
