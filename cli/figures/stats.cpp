/*
 * Reduces the runs of a session to a median, a minimum and a maximum for each figure. figure_test
 * maps a figure to the test that measures it, figure_value reads it from one run, and
 * figure_spread gathers those values for spread_of.
 */
#include "figures/stats.h"

#include <algorithm>

namespace tarvik::cli {

std::optional<spread> spread_of(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  spread s;
  s.min = values.front();
  s.max = values.back();
  // Five values take index 2; four take the mean of indexes 1 and 2.
  s.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
  s.samples = static_cast<int>(n);
  return s;
}

const char *figure_key(figure f) {
  switch (f) {
    case figure::ping_ms:
      return "ping_ms";
    case figure::jitter_ms:
      return "jitter_ms";
    case figure::download_mbps:
      return "download_mbps";
    case figure::upload_mbps:
      return "upload_mbps";
  }
  return "?";
}

test_kind figure_test(figure f) {
  switch (f) {
    case figure::ping_ms:
    case figure::jitter_ms:
      return test_kind::ping;
    case figure::download_mbps:
      return test_kind::download;
    case figure::upload_mbps:
      return test_kind::upload;
  }
  return test_kind::ping;
}

std::optional<double> figure_value(const run_result &run, figure f) {
  const test_outcome &outcome = run.of(figure_test(f));
  // A failed test yields nothing, so that its number cannot enter the spread as a measurement.
  if (!outcome.ok) return std::nullopt;
  return f == figure::jitter_ms ? outcome.jitter_ms : outcome.value;
}

std::optional<spread> figure_spread(const std::vector<run_result> &runs, figure f) {
  std::vector<double> values;
  for (const run_result &run : runs) {
    // Runs without the figure are skipped, so samples can be smaller than the number of runs.
    if (std::optional<double> v = figure_value(run, f)) values.push_back(*v);
  }
  return spread_of(std::move(values));
}

}  // namespace tarvik::cli
