// The figures of latency under load, from the prober's samples: the idle round trip, the
// loaded round trip of each direction, its increase over idle, the responsiveness and a
// grade of the increase.
#ifndef TARVIK_CLI_FIGURES_LOADED_LATENCY_H
#define TARVIK_CLI_FIGURES_LOADED_LATENCY_H

#include <optional>
#include <vector>

#include "run/run_record.h"

namespace tarvik::cli {

// The p-th percentile (0 to 100) by linear interpolation between the closest ranks;
// nothing for no values.
std::optional<double> percentile(std::vector<double> values, double p);

struct probe_counts {
  int made = 0;
  int failed = 0;  // the probes that failed or timed out
};
probe_counts count_probes(const std::vector<probe_sample> &samples);

// The idle round trip: the median of the set-up times of the probes that passed.
std::optional<double> idle_round_trip(const std::vector<probe_sample> &samples);

struct loaded_figures {
  probe_counts counts;
  // Of the request-to-reply times of the probes that passed: the exchange that waits
  // behind the stream in the same queue, and the one a busy server would also slow.
  std::optional<double> median_ms;
  std::optional<double> p90_ms;
  std::optional<double> connect_median_ms;  // of the set-up times, for comparison
  std::optional<double> increase_ms;        // median_ms less the idle round trip
  std::optional<double> rpm;                // round trips per minute: 60000 / median_ms
  const char *grade = nullptr;              // of increase_ms
};
loaded_figures loaded_figures_of(const std::vector<probe_sample> &samples,
                                 std::optional<double> idle_ms);

// "A+" below 5 ms, "A" below 30, "B" below 60, "C" below 200, "D" below 400, else "F".
const char *bufferbloat_grade(double increase_ms);

// The worse grade of the directions that have one; nullptr when none has.
const char *worst_grade(const run_result &run);

}  // namespace tarvik::cli

#endif
