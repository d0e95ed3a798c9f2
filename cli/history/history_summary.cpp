#include "history_summary.h"

#include <algorithm>

#include <cmath>

namespace tarvik::cli {
namespace {

// The rule of percentile() in loaded_latency.h (linear between the closest ranks), on
// values sorted once: a long history has a hundred thousand of them per figure.
double sorted_percentile(const std::vector<double> &sorted, double p) {
  double rank = p / 100.0 * static_cast<double>(sorted.size() - 1);
  auto low = static_cast<std::size_t>(std::floor(rank));
  std::size_t high = std::min(low + 1, sorted.size() - 1);
  return sorted[low] + (sorted[high] - sorted[low]) * (rank - static_cast<double>(low));
}

}  // namespace

std::optional<figure_percentiles> percentiles_of(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  figure_percentiles p;
  p.samples = values.size();
  p.median = sorted_percentile(values, 50.0);
  p.p10 = sorted_percentile(values, 10.0);
  p.p90 = sorted_percentile(values, 90.0);
  return p;
}

history_summary summarize(const std::vector<history_row> &rows) {
  history_summary summary;
  summary.runs = rows.size();
  std::array<std::vector<double>, HISTORY_FIGURE_COUNT> values;
  for (const history_row &row : rows) {
    if (row.failed()) ++summary.failed;
    if (row.status == "cancelled") ++summary.cancelled;
    for (history_figure f : ALL_HISTORY_FIGURES) {
      if (row[f]) values[static_cast<std::size_t>(f)].push_back(*row[f]);
    }
  }
  for (std::size_t i = 0; i < HISTORY_FIGURE_COUNT; ++i)
    summary.figures[i] = percentiles_of(std::move(values[i]));
  return summary;
}

}  // namespace tarvik::cli
