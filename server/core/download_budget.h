// A worker's part of the queue budget that all workers share: whether each of its
// downloads is counted there, the reservation its socket may hold, what its client takes
// and the unsent limit that earns it; the room a new download takes from a stalled one;
// the sweeps that count every download again while the budget is full. One per worker,
// on the worker's thread. It alone writes a connection's budget_share: the worker and
// the exchanges call its hooks and read the share's getters.
#ifndef TARVIK_SERVER_CORE_DOWNLOAD_BUDGET_H
#define TARVIK_SERVER_CORE_DOWNLOAD_BUDGET_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "connection.h"
#include "deadlines.h"
#include "event_throttle.h"
#include "eviction_board.h"
#include "queue_budget.h"
#include "server_clock.h"
#include "server_config.h"
#include "worker_counts.h"

namespace tarvik::server {

class download_budget {
 public:
  // What the budget needs of its worker.
  struct setup {
    queue_budget *shared = nullptr;   // none: no budget, only the unsent limit
    eviction_board *board = nullptr;  // none: each worker resets its own only
    std::size_t index = 0;            // the worker's place on the board
    worker_counts *counts = nullptr;  // the worker's own
    int stall_timeout_ms = 0;
    const std::function<void(const server_event &)> *on_event = nullptr;
    // The worker's streams, which the searches and the sweeps go through, and how it
    // closes one of them.
    const deadlines *lists = nullptr;
    std::function<void(connection &, end_kind, time_ns)> close;
  };
  // A rank above what any source holds: a candidate for a newcomer's room whatever
  // its source holds.
  static constexpr int ANY_SOURCE = 1 << 24;

  explicit download_budget(setup s);
  download_budget(const download_budget &) = delete;
  download_budget &operator=(const download_budget &) = delete;

  // A connection whose request is waiting, before it is read: once the budget is
  // nearly full, a download asked for is counted at once, or in the room of a stalled
  // one, so that a download starting on another worker cannot take the last room
  // between a look at the budget and the count and this one be refused without
  // asking a stalled download for its room.
  void on_request_waiting(connection &c, time_ns now);
  // A download's request, read: counts it unless it is counted already; false, the
  // refusal counted and reported, when the budget has no room for it.
  bool on_download_request(connection &c, time_ns now);
  // A download about to send its first byte: the unsent limit it starts with.
  void begin_download(connection &c);
  // What a download may write this turn, at most `wanted` (see download_budget.cpp);
  // 0, with c.pace_at set, when it must wait for room.
  std::size_t turn_room(connection &c, std::size_t wanted, time_ns now);
  // After a counted download's turn, at its stall check or when it is looked at as a
  // candidate for a newcomer's place: counts again what its socket holds and what its
  // client took, and gives it the unsent limit the budget allows now. What its client
  // has taken (delivered_bytes), read once for all; none when it is not counted.
  std::optional<std::uint64_t> after_turn(connection &c, time_ns now);
  // A connection that closes: its count and reservation go back.
  void on_close(connection &c);
  // Another worker asks, through the board, for a stalled download of this one to be
  // reset for its newcomer, from a source that holds at least `at_least`.
  void on_room_request(int at_least, time_ns now);

  // While the budget is full, every download of the worker is counted again each
  // BUDGET_SWEEP (a download whose socket is full gets no turns), from next_sweep().
  bool wants_sweep() const;
  time_ns next_sweep() const { return next_sweep_; }
  void on_sweep(time_ns now);

 private:
  std::uint64_t recount(connection &c, time_ns now);
  // A download that has earned nothing yet but whose client has taken a first share
  // quickly: its first rate is measured at once.
  static bool takes_a_first_share(const connection &c, std::uint64_t delivered, time_ns now);
  // A counted download whose client has taken nothing for IDLE_DOWNLOAD or more.
  static bool is_stalled(const connection &c, time_ns now);
  // Whether the first byte waiting on a connection that has sent nothing yet asks for
  // a download (read without taking it).
  static bool asks_for_download(const connection &c);
  // With the budget full and a download asked for: resets the download whose client
  // has shut its window and taken nothing for the longest, if that is the stall time
  // or more, or IDLE_DOWNLOAD or more and its source holds at least two downloads more
  // than the newcomer's, and counts the newcomer's download in its place; with none
  // such here, asks another worker that has one (the eviction board) and counts the
  // newcomer's download at once.
  void make_room_for(connection &newcomer, time_ns now);
  // The download of this worker whose client has taken nothing for the longest, if
  // that is IDLE_DOWNLOAD or more and its source holds at least that many downloads.
  connection *idlest_stalled(int source_holds_at_least, time_ns now);
  // Where a stalled download stands as a candidate for its room: ANY_SOURCE once its
  // client has taken nothing for the stall time, else what its source holds.
  int room_rank(const connection &c, int source_holds, time_ns now) const;
  // Resets that download, once a fresh count confirms it; whether one was reset.
  bool reset_stalled(int source_holds_at_least, time_ns now);
  void report_refusal(const connection &c, time_ns now);

  setup s_;
  time_ns long_idle_ = 0;  // the stall time, for the candidates
  time_ns next_sweep_ = 0;
  event_throttle refusal_events_;
};

}  // namespace tarvik::server

#endif
