#include "admission.h"

#include <algorithm>

namespace tarvik::server {

admission::admission(int max_total, int max_per_address, bool exempt_loopback, int max_per_network)
    : max_total_(max_total),
      max_per_address_(max_per_address),
      max_streams_(max_total - stream_reserve(max_total)),
      exempt_loopback_(exempt_loopback),
      max_per_network_(max_per_network),
      table_(max_per_address > 0 ? static_cast<std::size_t>(max_total) : 0),
      network_table_(max_per_network > 0 ? static_cast<std::size_t>(max_total) : 0) {}

int admission::stream_reserve(int max_total) {
  constexpr int FEW = 8;
  return std::max(std::min(FEW, max_total / 4), max_total / 16);
}

bool admission::try_start_stream() {
  if (streams_.fetch_add(1, std::memory_order_relaxed) >= max_streams_) {
    streams_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

void admission::end_stream() { streams_.fetch_sub(1, std::memory_order_relaxed); }

admit_verdict admission::admit(const sockaddr_storage &client, admission_ticket *ticket) {
  return admit_up_to(max_total_, client, ticket);
}

// With a limit of 1000 and 2 places ahead, a newcomer still gets in while fewer than 1002 are
// open.
admit_verdict admission::admit_ahead(const sockaddr_storage &client, admission_ticket *ticket,
                                     int places_ahead) {
  return admit_up_to(max_total_ + places_ahead, client, ticket);
}

admit_verdict admission::admit_up_to(int total, const sockaddr_storage &client,
                                     admission_ticket *ticket) {
  // Reserve a place in the total first; give it back if the address is over its limit.
  if (open_.fetch_add(1, std::memory_order_relaxed) >= total) {
    open_.fetch_sub(1, std::memory_order_relaxed);
    return admit_verdict::over_total;
  }
  const admit_verdict verdict = count_address(client, ticket, nullptr);
  if (verdict != admit_verdict::admitted) {
    open_.fetch_sub(1, std::memory_order_relaxed);
  }
  return verdict;
}

admit_verdict admission::admit_in_place_of(const admission_ticket &evicted,
                                           const sockaddr_storage &client,
                                           admission_ticket *ticket) {
  // The place in the total passes from one to the other, so that no other worker can
  // take it in between; only the address counts change hands.
  const admit_verdict verdict = count_address(client, ticket, &evicted);
  if (verdict != admit_verdict::admitted) {
    open_.fetch_sub(1, std::memory_order_relaxed);
  }
  return verdict;
}

admit_verdict admission::count_address(const sockaddr_storage &client, admission_ticket *ticket,
                                       const admission_ticket *evicted) {
  ticket->per_address = false;
  ticket->per_network = false;
  const bool exempt = exempt_loopback_ && is_loopback(client);
  const bool by_address = !exempt && max_per_address_ > 0;
  if (by_address) {
    ticket->key = make_address_key(client);
  }
  const bool by_network =
      !exempt && max_per_network_ > 0 && make_network_key(client, &ticket->network_key);
  const bool gives_back = evicted != nullptr && (evicted->per_address || evicted->per_network);
  if (!by_address && !by_network && !gives_back) {
    return admit_verdict::admitted;
  }
  admit_verdict verdict = admit_verdict::admitted;
  std::lock_guard<std::mutex> hold(table_lock_);
  if (gives_back) {
    release_address(*evicted);
  }
  if (by_address && !table_.try_increment(ticket->key, max_per_address_)) {
    verdict = admit_verdict::over_address;
  } else if (by_network && !network_table_.try_increment(ticket->network_key, max_per_network_)) {
    if (by_address) {
      table_.decrement(ticket->key);
    }
    verdict = admit_verdict::over_network;
  }
  if (verdict == admit_verdict::admitted) {
    ticket->per_address = by_address;
    ticket->per_network = by_network;
  }
  return verdict;
}

void admission::release_address(const admission_ticket &ticket) {
  if (ticket.per_address) {
    table_.decrement(ticket.key);
  }
  if (ticket.per_network) {
    network_table_.decrement(ticket.network_key);
  }
}

// The ticket's flags are left set, so a second call with it would lower the counts and the total
// again.
void admission::release(const admission_ticket &ticket) {
  if (ticket.per_address || ticket.per_network) {
    std::lock_guard<std::mutex> hold(table_lock_);
    release_address(ticket);
  }
  open_.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace tarvik::server
