// What a period of the history says in a few numbers: for each figure its median and
// its 10th and 90th percentile over the runs that measured it, and how many runs failed.
#ifndef TARVIK_CLI_HISTORY_SUMMARY_H
#define TARVIK_CLI_HISTORY_SUMMARY_H

#include <array>
#include <optional>
#include <vector>

#include "history_row.h"

namespace tarvik::cli {

struct figure_percentiles {
  double median = 0.0;
  double p10 = 0.0;
  double p90 = 0.0;
  std::size_t samples = 0;
};

struct history_summary {
  std::size_t runs = 0;
  std::size_t failed = 0;  // status error or incomplete
  std::size_t cancelled = 0;
  double first_time = 0.0;  // of the oldest run, in seconds since 1970
  double last_time = 0.0;   // of the newest
  std::array<std::optional<figure_percentiles>, HISTORY_FIGURE_COUNT> figures{};

  double failed_share() const {
    return runs == 0 ? 0.0 : static_cast<double>(failed) / static_cast<double>(runs);
  }
  const std::optional<figure_percentiles> &operator[](history_figure f) const {
    return figures[static_cast<std::size_t>(f)];
  }
};

// The summary of runs given one at a time, oldest first.
class summary_builder {
 public:
  void add(const run_figures &row);
  // Once, after the last row.
  history_summary finish();

 private:
  history_summary summary_;
  std::array<std::vector<double>, HISTORY_FIGURE_COUNT> values_;
};

// rows oldest first.
history_summary summarize(const std::vector<run_figures> &rows);

// The percentiles of values, nothing for none.
std::optional<figure_percentiles> percentiles_of(std::vector<double> values);
// The median alone, by the same rule; nothing for no values.
std::optional<double> median_of(std::vector<double> values);

}  // namespace tarvik::cli

#endif
