// The pace of the command's latency prober, which the prober keeps to and the figures
// and the live view count with.
#ifndef TARVIK_CLI_RECORD_PROBE_LIMITS_H
#define TARVIK_CLI_RECORD_PROBE_LIMITS_H

namespace tarvik::cli {

// The fastest pace of the prober: one start every 100 ms at most.
inline constexpr int PROBE_INTERVAL_MS = 100;
// The most probes in flight at once: on a line whose queue holds seconds, a probe takes
// two passes through it, and the schedule goes on while it waits.
inline constexpr int MAX_PROBES_IN_FLIGHT = 8;
// How long the idle baseline runs before the first loaded phase.
inline constexpr int IDLE_BASELINE_MS = 1000;

}  // namespace tarvik::cli

#endif
