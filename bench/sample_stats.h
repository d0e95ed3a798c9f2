// Order statistics over a sorted sample and how evenly streams shared a total, for the
// programs that report them.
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

// Jain's fairness index of per-stream rates: 1 when every stream got the same, 1/n when
// one got everything; 0 for an empty sample or one of zeros.
inline double jain_fairness(const std::vector<double> &rates) {
  double sum = 0.0;
  double sum_squares = 0.0;
  for (const double r : rates) {
    sum += r;
    sum_squares += r * r;
  }
  return sum_squares > 0 ? sum * sum / (static_cast<double>(rates.size()) * sum_squares) : 0.0;
}

}  // namespace tarvik::bench

#endif
