// The connection limits checked at accept time, shared by all workers: connections in
// total and connections per client address.
#ifndef TARVIK_SERVER_CORE_ADMISSION_H
#define TARVIK_SERVER_CORE_ADMISSION_H

#include <atomic>
#include <mutex>

#include "address_table.h"
#include "client_address.h"

namespace tarvik::server {

enum class admit_verdict { admitted, over_total, over_address, over_network };

// What a connection holds while it is counted; given back to release().
struct admission_ticket {
  address_key key;
  bool per_address = false;  // counted in the address table
  address_key network_key;
  bool per_network = false;  // counted in the network table (IPv6 clients)
};

class admission {
 public:
  // max_total > 0; max_per_address <= 0 turns that limit off, and so does
  // max_per_network <= 0 for the IPv6 networks; loopback clients are left out of both
  // when exempt_loopback is set.
  admission(int max_total, int max_per_address, bool exempt_loopback, int max_per_network = 0);

  admit_verdict admit(const sockaddr_storage &client, admission_ticket *ticket);
  // As admit(), with the total allowed to pass its limit by `places_ahead`: for a
  // newcomer whose place another worker frees by an eviction it was asked for.
  admit_verdict admit_ahead(const sockaddr_storage &client, admission_ticket *ticket,
                            int places_ahead);
  void release(const admission_ticket &ticket);
  // For a newcomer at a limit: takes over the place of a connection that is being
  // evicted (whose ticket must not be released again), and counts the newcomer's
  // address in place of the evicted one's. Anything but admitted: the place is freed
  // and the newcomer refused.
  admit_verdict admit_in_place_of(const admission_ticket &evicted, const sockaddr_storage &client,
                                  admission_ticket *ticket);

  int open() const { return open_.load(std::memory_order_relaxed); }

  // The last places of the total are kept for connections whose request has not come
  // yet and for probes: a stream takes a place only below the total less this reserve,
  // so that clients that hold streams, from however many addresses, cannot leave a
  // newcomer nowhere to send its request. A few places, or a sixteenth of a large
  // limit; none for a limit of three or less.
  static int stream_reserve(int max_total);
  // Counts a stream starting; false when the places streams may hold are all taken.
  bool try_start_stream();
  // Counts one whose request was not looked at before it began: only while the count is
  // far enough below the limit that the few beginning at once on the other workers
  // cannot pass it.
  void start_stream() { streams_.fetch_add(1, std::memory_order_relaxed); }
  void end_stream();
  // Whether a stream's request must be looked at before it begins.
  bool streams_nearly_full() const {
    return streams_.load(std::memory_order_relaxed) >= max_streams_ - STREAMS_BEGINNING_AT_ONCE;
  }
  bool reserves_places() const { return max_streams_ < max_total_; }

  // Calls look(count) with the tables' lock held, where count(key) is the number of
  // connections counted now from that address (0 for one that is not counted, as a
  // loopback client is when exempt): so that a search asks many without locking each.
  template <typename look_at>
  void with_address_counts(const look_at &look) {
    std::lock_guard<std::mutex> hold(table_lock_);
    look([this](const address_key &key) { return table_.count(key); });
  }

 private:
  // Beyond what the workers may begin between a look at the count and their own count.
  static constexpr int STREAMS_BEGINNING_AT_ONCE = 64;
  const int max_total_;
  const int max_per_address_;
  const int max_streams_;
  admit_verdict admit_up_to(int total, const sockaddr_storage &client, admission_ticket *ticket);
  // Counts the client in the address tables, after giving back `evicted`'s counts if
  // there is one; the total is the caller's.
  admit_verdict count_address(const sockaddr_storage &client, admission_ticket *ticket,
                              const admission_ticket *evicted);
  void release_address(const admission_ticket &ticket);  // the table lock held

  const bool exempt_loopback_;
  const int max_per_network_;
  std::atomic<int> open_{0};
  std::atomic<int> streams_{0};
  std::mutex table_lock_;  // both tables
  address_table table_;
  address_table network_table_;
};

}  // namespace tarvik::server

#endif
