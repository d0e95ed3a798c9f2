/*
 * Turns probe samples into round-trip figures and a grade for how much load slows the line.
 * percentile does the arithmetic for both the idle and the loaded times; loaded_figures_of sets
 * one direction against the idle median, and worst_grade does this for download and upload and
 * keeps the worse result. Missing samples travel through as empty optionals and end as a null
 * grade.
 */
#include "figures/loaded_latency.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tarvik::cli {
namespace {

// From the best grade to the worst, each with the increase it stays below.
struct grade_bound {
  const char *grade;
  double below_ms;
};
constexpr grade_bound GRADES[] = {{"A+", 5.0}, {"A", 30.0}, {"B", 60.0}, {"C", 200.0}, {"D", 400.0}};
constexpr const char *WORST_GRADE = "F";

// The position in GRADES, so a higher rank is worse: "A+" is 0 and "D" is 4. "F" is not in the
// table and gets 5 by running off its end.
int grade_rank(const char *grade) {
  int rank = 0;
  for (const grade_bound &g : GRADES) {
    if (std::strcmp(g.grade, grade) == 0) return rank;
    ++rank;
  }
  return rank;
}

// Failed probes are left out, so the result can be empty even when there are samples.
std::vector<double> passed_times(const std::vector<probe_sample> &samples, bool connect) {
  std::vector<double> times;
  for (const probe_sample &s : samples) {
    if (s.ok) times.push_back(connect ? s.connect_ms : s.reply_ms);
  }
  return times;
}

}  // namespace

// Takes its own copy, because sorting would otherwise reorder the caller's values.
std::optional<double> percentile(std::vector<double> values, double p) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  // For 10, 20, 30, 40 and p = 90 the rank is 0.9 * 3 = 2.7, so the result lies 0.7 of the way
  // from 30 to 40: 37.
  double rank = std::clamp(p, 0.0, 100.0) / 100.0 * static_cast<double>(values.size() - 1);
  auto low = static_cast<std::size_t>(std::floor(rank));
  // At p = 100, or with a single value, low is already the last index and low + 1 would read past
  // the end.
  std::size_t high = std::min(low + 1, values.size() - 1);
  return values[low] + (values[high] - values[low]) * (rank - static_cast<double>(low));
}

probe_counts count_probes(const std::vector<probe_sample> &samples) {
  probe_counts counts;
  counts.made = static_cast<int>(samples.size());
  for (const probe_sample &s : samples) counts.failed += s.ok ? 0 : 1;
  return counts;
}

std::optional<double> idle_round_trip(const std::vector<probe_sample> &samples) {
  return percentile(passed_times(samples, true), 50.0);
}

loaded_figures loaded_figures_of(const std::vector<probe_sample> &samples,
                                 std::optional<double> idle_ms) {
  loaded_figures f;
  f.counts = count_probes(samples);
  std::vector<double> replies = passed_times(samples, false);
  f.median_ms = percentile(replies, 50.0);
  f.p90_ms = percentile(replies, 90.0);
  f.connect_median_ms = percentile(passed_times(samples, true), 50.0);
  // A median of 50 ms gives 1200 round trips a minute; a zero median leaves the figure empty
  // instead of dividing by it.
  if (f.median_ms && *f.median_ms > 0.0) f.rpm = 60000.0 / *f.median_ms;
  if (f.median_ms && idle_ms) {
    // Can be negative when the loaded median is below the idle one; that grades as "A+".
    f.increase_ms = *f.median_ms - *idle_ms;
    f.grade = bufferbloat_grade(*f.increase_ms);
  }
  return f;
}

const char *bufferbloat_grade(double increase_ms) {
  for (const grade_bound &g : GRADES) {
    // The bounds are exclusive and tried in rising order: 29.9 ms is an "A", exactly 30 ms a "B".
    if (increase_ms < g.below_ms) return g.grade;
  }
  return WORST_GRADE;
}

const char *worst_grade(const run_result &run) {
  // A run cut off by an interrupt has not measured what a grade judges.
  if (!run.loaded_latency || run.status == run_status::cancelled) return nullptr;
  // Without a passed idle probe this is empty, no direction gets a grade, and the result is
  // nullptr.
  std::optional<double> idle = idle_round_trip(run.idle_probes);
  const char *worst = nullptr;
  for (test_kind kind : {test_kind::download, test_kind::upload}) {
    const test_outcome &outcome = run.of(kind);
    if (!outcome.ran || outcome.cancelled) continue;
    const char *grade = loaded_figures_of(outcome.probes, idle).grade;
    if (grade != nullptr && (worst == nullptr || grade_rank(grade) > grade_rank(worst)))
      worst = grade;
  }
  return worst;
}

}  // namespace tarvik::cli
