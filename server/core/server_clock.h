// The server core's clock: monotonic time for deadlines, pacing and durations, as
// nanoseconds in an integer so that comparisons are exact.
#ifndef TARVIK_SERVER_CORE_SERVER_CLOCK_H
#define TARVIK_SERVER_CORE_SERVER_CLOCK_H

#include <time.h>

#include <cstdint>

namespace tarvik::server {

using time_ns = std::int64_t;

inline constexpr time_ns NS_PER_MS = 1000000;
inline constexpr time_ns NS_PER_S = 1000000000;

inline time_ns monotonic_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<time_ns>(ts.tv_sec) * NS_PER_S + ts.tv_nsec;
}

}  // namespace tarvik::server

#endif
