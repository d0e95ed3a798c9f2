// A chart of the history as SVG, in the style of the chart of a run: download and
// upload over time above, a panel for each server, the idle and loaded latency below on
// the same time axis, again a panel for each server, failed runs marked on the axis. A long history is drawn per hour or per day (the median of each),
// so that the lines stay readable.
#ifndef TARVIK_CLI_HISTORY_PLOT_H
#define TARVIK_CLI_HISTORY_PLOT_H

#include <string>
#include <vector>

#include "history_row.h"
#include "history_summary.h"

namespace tarvik::cli {

enum class time_grouping { each_run, hour, day, week };

// Each run up to 300 runs; beyond, the shortest of hour, day and week that leaves at
// most 400 groups over the period.
time_grouping grouping_for(const std::vector<run_figures> &rows);
const char *grouping_name(time_grouping grouping);  // "run", "hour", "day", "week"

// What the chart shows: the runs oldest first (not none) and the servers they ran
// against, in the order of their panels.
struct history_chart {
  const std::vector<run_figures> &rows;
  const std::vector<std::string> &servers;
};

std::string render_history_plot(const history_chart &chart);

// Writes the chart to path; false with the reason in *error.
bool write_history_plot(const std::string &path, const history_chart &chart, std::string *error);

}  // namespace tarvik::cli

#endif
