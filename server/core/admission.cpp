#include "admission.h"

namespace tarvik::server {

admission::admission(int max_total, int max_per_address, bool exempt_loopback)
    : max_total_(max_total),
      max_per_address_(max_per_address),
      exempt_loopback_(exempt_loopback),
      table_(max_per_address > 0 ? static_cast<std::size_t>(max_total) : 0) {}

admit_verdict admission::admit(const sockaddr_storage &client, admission_ticket *ticket) {
  // Reserve a place in the total first; give it back if the address is over its limit.
  if (open_.fetch_add(1, std::memory_order_relaxed) >= max_total_) {
    open_.fetch_sub(1, std::memory_order_relaxed);
    return admit_verdict::over_total;
  }
  ticket->per_address = false;
  if (max_per_address_ > 0 && !(exempt_loopback_ && is_loopback(client))) {
    ticket->key = make_address_key(client);
    bool counted = false;
    {
      std::lock_guard<std::mutex> hold(table_lock_);
      counted = table_.try_increment(ticket->key, max_per_address_);
    }
    if (!counted) {
      open_.fetch_sub(1, std::memory_order_relaxed);
      return admit_verdict::over_address;
    }
    ticket->per_address = true;
  }
  return admit_verdict::admitted;
}

void admission::release(const admission_ticket &ticket) {
  if (ticket.per_address) {
    std::lock_guard<std::mutex> hold(table_lock_);
    table_.decrement(ticket.key);
  }
  open_.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace tarvik::server
