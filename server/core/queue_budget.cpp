#include "queue_budget.h"

#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>

namespace tarvik::server {

bool queue_budget::try_start_download() {
  const int before = downloads_.fetch_add(1, std::memory_order_relaxed);
  if (queued() + LEAST_UNSENT > budget_ ||
      static_cast<std::int64_t>(before + 1) * LEAST_UNSENT > budget_) {
    downloads_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

int queue_budget::unsent_limit() const {
  // An eighth of the room left, so that the first downloads of a flood that never
  // reads cannot take the whole budget before the others arrive; and half of an even
  // share, the other half for what is in flight.
  const std::int64_t room = std::max<std::int64_t>(0, budget_ - queued()) / 8;
  const std::int64_t even = budget_ / std::max(1, downloads()) / 2;
  return static_cast<int>(std::clamp(std::min(room, even), LEAST_UNSENT, MOST_UNSENT));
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
