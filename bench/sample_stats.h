// Order statistics over a sorted sample, shared by the programs that report percentiles.
#ifndef TARVIK_BENCH_SAMPLE_STATS_H
#define TARVIK_BENCH_SAMPLE_STATS_H

#include <cmath>
#include <cstddef>
#include <vector>

namespace tarvik::bench {

// The nearest-rank percentile of an ascending sample: the smallest value that at least
// `fraction` of the sample is not above. 0 for an empty sample.
inline double percentile(const std::vector<double> &sorted, double fraction) {
  if (sorted.empty()) return 0.0;
  const double rank = std::ceil(fraction * static_cast<double>(sorted.size()));
  const std::size_t index = rank < 1.0 ? 0 : static_cast<std::size_t>(rank) - 1;
  return sorted[index < sorted.size() ? index : sorted.size() - 1];
}

}  // namespace tarvik::bench

#endif
