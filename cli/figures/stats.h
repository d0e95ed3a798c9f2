// Median, minimum and maximum over the runs of a session.
#ifndef TARVIK_CLI_FIGURES_STATS_H
#define TARVIK_CLI_FIGURES_STATS_H

#include <optional>
#include <vector>

#include "record/run_record.h"

namespace tarvik::cli {

struct spread {
  double median = 0.0;
  double min = 0.0;
  double max = 0.0;
  int samples = 0;
};

// Nothing for no values; the mean of the middle two for an even count.
std::optional<spread> spread_of(std::vector<double> values);

// The figures that a summary shows, in this order.
enum class figure { ping_ms, jitter_ms, download_mbps, upload_mbps };
inline constexpr figure ALL_FIGURES[] = {figure::ping_ms, figure::jitter_ms, figure::download_mbps,
                                         figure::upload_mbps};

const char *figure_key(figure f);  // "ping_ms", ... as in the JSON snapshot
test_kind figure_test(figure f);
// The figure from one run, when the test behind it passed.
std::optional<double> figure_value(const run_result &run, figure f);

// The spread of one figure over the runs that measured it.
std::optional<spread> figure_spread(const std::vector<run_result> &runs, figure f);

}  // namespace tarvik::cli

#endif
