#include "history_summary.h"

#include <algorithm>

#include <cmath>

namespace tarvik::cli {
namespace {

// The rule of percentile() in figures/loaded_latency.h (linear between the closest ranks),
// found by partitioning rather than sorting: a long history has a hundred thousand
// values per figure. The order of values changes.
double partitioned_percentile(std::vector<double> &values, double p) {
  double rank = p / 100.0 * static_cast<double>(values.size() - 1);
  auto low = static_cast<std::size_t>(std::floor(rank));
  auto at = values.begin() + static_cast<std::ptrdiff_t>(low);
  std::nth_element(values.begin(), at, values.end());
  double low_value = *at;
  if (low + 1 >= values.size()) return low_value;
  // The next rank is the smallest value after the partition point.
  double high_value = *std::min_element(at + 1, values.end());
  return low_value + (high_value - low_value) * (rank - static_cast<double>(low));
}

}  // namespace

std::optional<figure_percentiles> percentiles_of(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  figure_percentiles p;
  p.samples = values.size();
  p.median = partitioned_percentile(values, 50.0);
  p.p10 = partitioned_percentile(values, 10.0);
  p.p90 = partitioned_percentile(values, 90.0);
  return p;
}

std::optional<double> median_of(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  return partitioned_percentile(values, 50.0);
}

void summary_builder::add(const run_figures &row) {
  if (summary_.runs == 0) summary_.first_time = row.unix_time;
  summary_.last_time = row.unix_time;
  ++summary_.runs;
  if (row.failed()) ++summary_.failed;
  if (row.status == "cancelled") ++summary_.cancelled;
  for (history_figure f : ALL_HISTORY_FIGURES) {
    if (row[f]) values_[static_cast<std::size_t>(f)].push_back(*row[f]);
  }
}

history_summary summary_builder::finish() {
  for (std::size_t i = 0; i < HISTORY_FIGURE_COUNT; ++i)
    summary_.figures[i] = percentiles_of(std::move(values_[i]));
  return summary_;
}

history_summary summarize(const std::vector<run_figures> &rows) {
  summary_builder builder;
  for (const run_figures &row : rows) builder.add(row);
  return builder.finish();
}

}  // namespace tarvik::cli
