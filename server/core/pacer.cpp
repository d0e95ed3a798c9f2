#include "pacer.h"

#include <algorithm>
#include <cmath>

namespace tarvik::server {

namespace {

// One TCP segment's payload on an Ethernet path: smaller pieces only cost calls.
constexpr double MIN_CHUNK_BYTES = 1448.0;
constexpr double MAX_CHUNK_BYTES = 1 << 20;
constexpr std::uint64_t KEPT_CHUNKS = 4;

}  // namespace

void pacer::start(double rate_mbps, time_ns now, std::uint64_t moved) {
  if (!(rate_mbps > 0.0) || !std::isfinite(rate_mbps)) {
    bytes_per_s_ = 0.0;
    return;
  }
  bytes_per_s_ = rate_mbps * 1e6 / 8.0;
  chunk_ =
      static_cast<std::size_t>(std::clamp(bytes_per_s_ / 1000.0, MIN_CHUNK_BYTES, MAX_CHUNK_BYTES));
  origin_ns_ = now;
  origin_bytes_ = moved;
}

std::size_t pacer::allowance(time_ns now, std::uint64_t moved) {
  if (!active()) {
    return SIZE_MAX;
  }
  const double elapsed_s = static_cast<double>(now - origin_ns_) / static_cast<double>(NS_PER_S);
  const double earned =
      static_cast<double>(origin_bytes_) + bytes_per_s_ * elapsed_s + static_cast<double>(chunk_);
  const double spare = earned - static_cast<double>(moved);
  if (spare <= 0.0) {
    return 0;
  }
  const double kept = static_cast<double>(KEPT_CHUNKS * chunk_);
  if (spare > kept) {
    // Forget the credit beyond what is kept by moving the origin of the schedule.
    origin_ns_ = now;
    origin_bytes_ = moved + (KEPT_CHUNKS - 1) * chunk_;
    return static_cast<std::size_t>(kept);
  }
  return static_cast<std::size_t>(spare);
}

time_ns pacer::next_chunk_at(std::uint64_t moved) const {
  // The time at which the earned bytes reach moved + chunk, i.e. the schedule has
  // caught up with what was moved.
  const double behind = static_cast<double>(moved) - static_cast<double>(origin_bytes_);
  const double wait_s = std::max(0.0, behind / bytes_per_s_);
  return origin_ns_ + static_cast<time_ns>(wait_s * static_cast<double>(NS_PER_S));
}

}  // namespace tarvik::server
