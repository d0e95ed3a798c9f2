// The latency panel of the SVG chart: the prober's samples of each direction under the
// throughput, on the same time axis, with the idle round trip as a dashed line.
#ifndef TARVIK_CLI_REPORT_CHART_SVG_LATENCY_PANEL_H
#define TARVIK_CLI_REPORT_CHART_SVG_LATENCY_PANEL_H

#include <string>
#include <vector>

#include "record/run_record.h"

namespace tarvik::cli {

// Where the panel goes, and the time axis it shares with the throughput.
struct panel_frame {
  double left, right, top, bottom;
  double x_max;   // seconds at the right edge
  double x_step;  // seconds between ticks
};

// True when some run has a probe of a loaded phase to draw.
bool has_latency_samples(const std::vector<run_result> &runs);

// Draws the samples of the last run that has them; failed probes are marked as
// crosses at the top edge, so that they are seen and not taken for low latency.
void draw_latency_panel(std::string &svg, const panel_frame &frame,
                        const std::vector<run_result> &runs);

}  // namespace tarvik::cli

#endif
