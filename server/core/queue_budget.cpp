#include "queue_budget.h"

#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>

namespace tarvik::server {

std::int64_t queue_budget::reserve_up_to(std::int64_t want) {
  std::int64_t now = reserved_.load(std::memory_order_relaxed);
  for (;;) {
    const std::int64_t take = std::min(want, budget_ - now);
    if (take <= 0) {
      return 0;
    }
    if (reserved_.compare_exchange_weak(now, now + take, std::memory_order_relaxed)) {
      return take;
    }
  }
}

bool queue_budget::try_start_download(const sockaddr_storage &client, std::int64_t *reserved) {
  const int before = downloads_.fetch_add(1, std::memory_order_relaxed);
  if (static_cast<std::int64_t>(before + 1) * LEAST_UNSENT > budget_) {
    downloads_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  bool counted = false;
  {
    std::lock_guard<std::mutex> hold(sources_lock_);
    counted = sources_.try_increment(source_of(client), 0);
  }
  if (!counted) {
    // Only a table sized below the connection limit fills up: refused all the same.
    downloads_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  *reserved = reserve_up_to(LEAST_UNSENT);
  return true;
}

void queue_budget::end_download(const sockaddr_storage &client, std::int64_t reserved,
                                std::int64_t owed) {
  {
    std::lock_guard<std::mutex> hold(sources_lock_);
    sources_.decrement(source_of(client));
  }
  cancel_owed(owed);
  release(reserved);
  downloads_.fetch_sub(1, std::memory_order_relaxed);
}

void queue_budget::release(std::int64_t bytes) {
  if (bytes > 0 && owed_.load(std::memory_order_relaxed) > 0) {
    std::lock_guard<std::mutex> hold(owed_lock_);
    const std::int64_t pay = std::min(bytes, owed_.load(std::memory_order_relaxed));
    owed_.fetch_sub(pay, std::memory_order_relaxed);
    handed_ += pay;
    bytes -= pay;
  }
  reserved_.fetch_sub(bytes, std::memory_order_relaxed);
}

void queue_budget::promise_floor() {
  std::lock_guard<std::mutex> hold(owed_lock_);
  owed_.fetch_add(LEAST_UNSENT, std::memory_order_relaxed);
}

void queue_budget::start_download_in_place(const sockaddr_storage &client) {
  downloads_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> hold(sources_lock_);
  // The table has room: the download that ended gave back its entry or its count.
  (void)sources_.try_increment(source_of(client), 0);
}

std::int64_t queue_budget::claim_owed(std::int64_t *owed) {
  if (*owed <= 0) {
    return 0;
  }
  std::lock_guard<std::mutex> hold(owed_lock_);
  const std::int64_t take = std::min(*owed, handed_);
  handed_ -= take;
  *owed -= take;
  return take;
}

void queue_budget::cancel_owed(std::int64_t owed) {
  if (owed <= 0) {
    return;
  }
  std::int64_t given_back = 0;
  {
    std::lock_guard<std::mutex> hold(owed_lock_);
    // What is owed to all such downloads is what is still promised and what was handed
    // to them unclaimed: this one's part comes from the first, the rest from the second.
    const std::int64_t unpaid = std::min(owed, owed_.load(std::memory_order_relaxed));
    owed_.fetch_sub(unpaid, std::memory_order_relaxed);
    given_back = std::min(owed - unpaid, handed_);
    handed_ -= given_back;
  }
  reserved_.fetch_sub(given_back, std::memory_order_relaxed);
}

std::int64_t queue_budget::reservation_ceiling(std::int64_t bytes_per_s) const {
  const std::int64_t earned = earned_unsent_limit(bytes_per_s);
  const std::int64_t span_of_rate = bytes_per_s * (IN_FLIGHT_SPAN / NS_PER_MS) / 1000;
  std::int64_t in_flight = 0;
  if (earned > LEAST_UNSENT) {
    // Three times the unsent limit, or an eighth of the room the others leave free: a
    // crowd of downloads that never read shrinks the unsent limit's even share however
    // little of the budget it holds, and a fast distant line needs its round trip in
    // flight. As the budget fills, the room's part shrinks with it, like the unsent
    // limit's.
    const std::int64_t allowed =
        std::max(3 * static_cast<std::int64_t>(unsent_limit()), eighth_of_room());
    in_flight = std::max(std::min(span_of_rate, allowed), 3 * (earned - LEAST_UNSENT));
  }
  if (bytes_per_s > 0) {
    const std::int64_t counted = std::max(1, downloads());
    const std::int64_t share =
        std::max<std::int64_t>(0, budget_ - counted * LEAST_UNSENT) / counted;
    in_flight = std::max(in_flight, std::min(span_of_rate, share));
  }
  return earned + in_flight;
}

address_key queue_budget::source_of(const sockaddr_storage &client) {
  address_key key;
  if (!make_network_key(client, &key)) {
    key = make_address_key(client);
  }
  return key;
}

int queue_budget::unsent_limit() const {
  // An eighth of the room left, and half of an even share, the other half for what is
  // in flight.
  const std::int64_t even = budget_ / std::max(1, downloads()) / 2;
  return static_cast<int>(std::clamp(std::min(eighth_of_room(), even), LEAST_UNSENT, MOST_UNSENT));
}

int queue_budget::earned_unsent_limit(std::int64_t bytes_per_s) const {
  const std::int64_t earned = bytes_per_s / (NS_PER_S / EARNED_SPAN);
  return static_cast<int>(std::clamp<std::int64_t>(earned, LEAST_UNSENT, unsent_limit()));
}

std::int64_t default_queue_budget(long *tcp_mem_low_pages) {
  std::ifstream in("/proc/sys/net/ipv4/tcp_mem");
  long low = 0;
  if (!(in >> low) || low <= 0) {
    return 0;
  }
  *tcp_mem_low_pages = low;
  const long page = ::sysconf(_SC_PAGESIZE);
  return static_cast<std::int64_t>(low) * (page > 0 ? page : 4096) / 4;
}

std::int64_t queue_budget_from_memory(long *tcp_mem_low_pages, long *memory_mib) {
  struct sysinfo info {};
  const long page = ::sysconf(_SC_PAGESIZE);
  if (::sysinfo(&info) != 0 || page <= 0 || info.totalram == 0) {
    return 0;
  }
  const auto memory =
      static_cast<std::int64_t>(info.totalram) * std::max<std::int64_t>(1, info.mem_unit);
  // As the kernel sizes it: a sixteenth of the memory's pages (at least 128), of which
  // tcp_mem's first figure takes three quarters.
  const std::int64_t sixteenth = std::max<std::int64_t>(memory / page / 16, 128);
  const std::int64_t low = sixteenth / 4 * 3;
  *tcp_mem_low_pages = static_cast<long>(low);
  *memory_mib = static_cast<long>(memory >> 20);
  return low * page / 4;
}

std::int64_t send_queue_memory(int socket) {
  std::array<std::uint32_t, SK_MEMINFO_VARS> info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket, SOL_SOCKET, SO_MEMINFO, info.data(), &length) != 0 ||
      length < sizeof(std::uint32_t) * (SK_MEMINFO_WMEM_QUEUED + 1)) {
    return 0;
  }
  return info[SK_MEMINFO_WMEM_QUEUED];
}

}  // namespace tarvik::server
