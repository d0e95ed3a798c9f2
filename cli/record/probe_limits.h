// The pace of the command's latency prober and the limits of one probe, which the
// prober keeps to and the figures and the live view count with.
#ifndef TARVIK_CLI_RECORD_PROBE_LIMITS_H
#define TARVIK_CLI_RECORD_PROBE_LIMITS_H

#include "client_limits.h"

namespace tarvik::cli {

// The fastest pace of the prober: one start every 100 ms at most.
inline constexpr int PROBE_INTERVAL_MS = 100;
// The most probes in flight at once: on a line whose queue holds seconds, a probe takes
// two passes through it, and the schedule goes on while it waits (at 1 Mbit/s, a probe
// every 0.3 s, a queue of 3 s: about 16). Far under a server's limit of connections
// from one address.
inline constexpr int MAX_PROBES_IN_FLIGHT = 16;
// How long the idle baseline runs before the first loaded phase.
inline constexpr int IDLE_BASELINE_MS = 1000;

// How long a probe waits for its connection to stand and then for its reply: by default
// the library's limits (client_limits.h), so that a probe fails where the library's
// would.
// A loaded probe may wait longer for its reply where its own set-up was slow
// (reply_per_setup times the set-up time), within whole_ms from its start (0: no such
// bound), but never less than reply_ms.
struct probe_limits {
  int connect_ms = tarvik::CONNECT_TIMEOUT_MS;
  int reply_ms = tarvik::PING_RECV_TIMEOUT_S * 1000;
  double reply_per_setup = 0.0;
  int whole_ms = 0;
};

}  // namespace tarvik::cli

#endif
