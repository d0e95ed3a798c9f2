// Throughput over time, from the progress reports of a download or upload test.
#ifndef TARVIK_CLI_FIGURES_THROUGHPUT_SERIES_H
#define TARVIK_CLI_FIGURES_THROUGHPUT_SERIES_H

#include <vector>

#include "record/run_record.h"

namespace tarvik::cli {

struct plot_point {
  double seconds = 0.0;  // time since the start of the transfer, at the end of the interval
  double mbps = 0.0;     // throughput within the interval
};

// The library's progress thread reports the rate so far: the bytes moved by the time
// of the report divided by the time of a 100 ms slot, for slots 0, 1, 2, ... in order,
// each made at the first wake-up at least 100 ms after its slot, and last, perhaps, a
// report with percent 100 over the planned length. Rate times slot time gives the
// megabits moved when the report was made, and the time it arrived says when that
// was; between two reports, the difference is the throughput.
// A report that arrives late (a busy machine) is merged with the next one, and the
// test's own closing report, which carries the result, is left out.
std::vector<plot_point> throughput_points(const test_outcome &outcome, double duration_s);

}  // namespace tarvik::cli

#endif
