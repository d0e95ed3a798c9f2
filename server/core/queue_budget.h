// The budget of stream data queued in the kernel, shared by all workers. Each download
// holds a reservation in it, taken before it writes: its socket never holds more than
// its reservation (written and not yet acknowledged, in the kernel's own accounting of
// its memory), and the sum of reservations, taken and grown only by compare-and-swap,
// can never pass the budget. A download that finds no room for its first reservation is
// refused; as the budget fills, each download may leave less unsent in its socket, down
// to a floor that still serves the slowest line.
#ifndef TARVIK_SERVER_CORE_QUEUE_BUDGET_H
#define TARVIK_SERVER_CORE_QUEUE_BUDGET_H

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "address_table.h"
#include "client_address.h"
#include "server_clock.h"

namespace tarvik::server {

class queue_budget {
 public:
  // The most a download may leave unsent, when the budget has room for it and its
  // client takes data fast enough to need it.
  static constexpr std::int64_t MOST_UNSENT = 1 << 20;
  // The least, and what every download starts with: 2 s of a 64 kbit/s line, so that
  // the slowest client served never waits for the server, however full the budget. A
  // download earns more as its client takes data (earned_unsent_limit); one whose
  // client never reads keeps this, so that a flood of them below the connection limit
  // holds little of the budget.
  static constexpr std::int64_t LEAST_UNSENT = 16 << 10;
  // How much of its own delivery rate a download may leave unsent: enough that the
  // worker refills it long before it runs dry.
  static constexpr time_ns EARNED_SPAN = NS_PER_S / 4;

  // Room for downloads from up to `max_sources` sources at once (the connection limit).
  queue_budget(std::int64_t budget_bytes, std::size_t max_sources)
      : budget_(budget_bytes), sources_(max_sources) {}

  // Counts a download from `client` that starts, unless the budget is full: the floor
  // of every download counted, its own included, must fit. *reserved: what it could
  // take of LEAST_UNSENT's reservation now, perhaps less while the others' still
  // shrink to what the fuller budget leaves them; it asks for the rest before it
  // writes, like any download that grows (reserve_up_to).
  bool try_start_download(const sockaddr_storage &client, std::int64_t *reserved);
  // Whether one more download would fit now (try_start_download's test, without
  // counting it).
  bool has_room() const {
    return queued() + LEAST_UNSENT <= budget_ &&
           static_cast<std::int64_t>(downloads() + 1) * LEAST_UNSENT <= budget_;
  }
  // Whether the budget is close enough to full that downloads starting on other
  // workers at the same moment could take the last of its room: a quarter of it or
  // less is left. A download is then counted as soon as its request shows, so that
  // whether it needs room from a stalled one is known before it is refused.
  bool nearly_full() const {
    const std::int64_t spare = budget_ / 4;
    return queued() + LEAST_UNSENT + spare > budget_ ||
           static_cast<std::int64_t>(downloads() + 1) * LEAST_UNSENT + spare > budget_;
  }
  // Ends a download's count and gives back its reservation, `reserved`, and what it
  // was still owed (start_download_in_place), `owed`.
  void end_download(const sockaddr_storage &client, std::int64_t reserved, std::int64_t owed = 0);
  // Promises LEAST_UNSENT of reservation to a download about to be counted in the place
  // of one that ends (or that another worker is asked to end) to make room for it: what
  // downloads give back goes to what is promised first, so that the flood's returning
  // clients, on any worker, cannot take the room before the newcomer has it. Undone by
  // cancel_owed when no place was made.
  void promise_floor();
  // Counts a download from `client` in the place of one that just ended, whatever the
  // count; it holds no reservation yet and is owed LEAST_UNSENT (promise_floor), which
  // it claims before it writes (claim_owed).
  void start_download_in_place(const sockaddr_storage &client);
  // Takes what has been given back for those owed, up to *owed; lowers *owed by it and
  // returns it, as reservation of the caller's own.
  std::int64_t claim_owed(std::int64_t *owed);
  // Gives up a promise of `owed` bytes not claimed: to everyone again.
  void cancel_owed(std::int64_t owed);

  // Takes up to `want` bytes more of reservation, as much as the budget has left;
  // returns what it took. Never lets the sum of reservations pass the budget.
  std::int64_t reserve_up_to(std::int64_t want);
  // Gives back `bytes` of reservation: to what is promised first, the rest to all.
  void release(std::int64_t bytes);
  // How long a download's data may be in flight, at its client's rate: the round trip
  // and the queue of the most bloated line measured, so that the server fills it.
  static constexpr time_ns IN_FLIGHT_SPAN = 5 * NS_PER_S;
  // The most a download whose client takes `bytes_per_s` may hold reserved now: what it
  // may leave unsent, and what may be in flight. One that has earned more than the
  // floor may have IN_FLIGHT_SPAN of its rate in flight, at most three times the unsent
  // limit or an eighth of the room left free, whichever is more: a crowd of downloads
  // that hold only their floors shrinks the unsent limit's even share, not the room, so
  // that a fast distant line still has its round trip in flight beside it; both shrink
  // as the budget fills. Any client that takes data at all, however
  // slowly, may have IN_FLIGHT_SPAN of its rate in flight as long as that is no more
  // than an even share of what the floors of all downloads counted leave, so that a slow
  // line's queue is filled and the floors still fit at a full budget. One that takes
  // nothing (its rate decays to 0) holds the floor.
  std::int64_t reservation_ceiling(std::int64_t bytes_per_s) const;

  // Where a download comes from, for a fair share of the budget among sources: its
  // address, or an IPv6 client's /48 (one site may hold 65,536 /64s).
  static address_key source_of(const sockaddr_storage &client);
  // Calls look(count) with the table lock held, where count(key) is the number of
  // downloads from that source now; so that a search asks many without locking each.
  template <typename look_at>
  void with_source_counts(const look_at &look) const {
    std::lock_guard<std::mutex> hold(sources_lock_);
    look([this](const address_key &key) { return sources_.count(key); });
  }

  // The most any download may leave unsent now: the smaller of an eighth of the room
  // left and half of an even share of the budget (the other half for what is in
  // flight), between LEAST_UNSENT and MOST_UNSENT; it shrinks as the budget fills.
  int unsent_limit() const;
  // What a download whose client takes `bytes_per_s` may leave unsent now: EARNED_SPAN
  // of that rate, at least LEAST_UNSENT and at most unsent_limit().
  int earned_unsent_limit(std::int64_t bytes_per_s) const;

  std::int64_t budget() const { return budget_; }
  // The sum of reservations: at most the budget, always.
  std::int64_t queued() const { return reserved_.load(std::memory_order_relaxed); }
  int downloads() const { return downloads_.load(std::memory_order_relaxed); }

 private:
  // An eighth of the room left: what one download may take of it, so that the first
  // downloads of a flood cannot take it all before the others arrive.
  std::int64_t eighth_of_room() const { return std::max<std::int64_t>(0, budget_ - queued()) / 8; }

  const std::int64_t budget_;
  std::atomic<std::int64_t> reserved_{0};
  std::atomic<int> downloads_{0};
  // Reservation promised to downloads counted in an ended one's place and not yet given
  // back by any (owed_), and given back but not yet claimed (handed_, part of
  // reserved_): their sum is what those downloads are still owed.
  std::mutex owed_lock_;
  std::atomic<std::int64_t> owed_{0};
  std::int64_t handed_ = 0;
  mutable std::mutex sources_lock_;
  address_table sources_;  // downloads per source
};

// The default budget: a quarter of tcp_mem's first figure (the level below which the
// kernel does not moderate TCP memory at all), in bytes; 0 when it cannot be read.
std::int64_t default_queue_budget(long *tcp_mem_low_pages);

// Where tcp_mem is hidden (a network namespace has none, and a unit's ProcSubset=pid
// hides /proc/sys): a quarter of the first figure the kernel gives tcp_mem at boot,
// derived as it derives it from the host's memory (3/64 of its pages), from
// sysinfo(2), which needs no /proc; 0 when that fails. *memory_mib: the memory it read.
std::int64_t queue_budget_from_memory(long *tcp_mem_low_pages, long *memory_mib);

// The memory a socket's send queue holds in the kernel's accounting (SO_MEMINFO's
// queued write memory), in bytes; 0 when the kernel cannot say.
std::int64_t send_queue_memory(int socket);

}  // namespace tarvik::server

#endif
