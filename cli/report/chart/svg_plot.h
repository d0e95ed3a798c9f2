// A chart of a session as SVG: download and upload throughput over the test time, with
// axes, units and the results in a legend.
#ifndef TARVIK_CLI_REPORT_CHART_SVG_PLOT_H
#define TARVIK_CLI_REPORT_CHART_SVG_PLOT_H

#include <string>
#include <vector>

#include "record/run_record.h"

namespace tarvik::cli {

// The SVG text for the runs that passed; every run is drawn, the legend gives the
// result of a single run or the median of several.
std::string render_svg_plot(const session_info &info, const std::vector<run_result> &runs);

// Writes the chart to path; false with the reason in *error.
bool write_svg_plot(const std::string &path, const session_info &info,
                    const std::vector<run_result> &runs, std::string *error);

}  // namespace tarvik::cli

#endif
