// Readings of the monotonic clock as microseconds in a double, the one time format of
// the library: seconds x 1,000,000 + nanoseconds / 1,000.
#ifndef TARVIK_CORE_LIBRARY_CLOCK_H
#define TARVIK_CORE_LIBRARY_CLOCK_H

#include <time.h>

namespace tarvik {

inline double monotonic_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1000000.0 + static_cast<double>(ts.tv_nsec) / 1000.0;
}

}  // namespace tarvik

#endif
