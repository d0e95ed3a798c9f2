// The figures of latency under load, from the prober's samples: the idle round trip, the
// loaded round trip of each direction, its increase over idle, the responsiveness and a
// grade of the increase.
#ifndef TARVIK_CLI_FIGURES_LOADED_LATENCY_H
#define TARVIK_CLI_FIGURES_LOADED_LATENCY_H

#include <optional>
#include <vector>

#include "record/probe_limits.h"
#include "record/run_record.h"

namespace tarvik::cli {

// The p-th percentile (0 to 100) by linear interpolation between the closest ranks;
// nothing for no values.
std::optional<double> percentile(std::vector<double> values, double p);

struct probe_counts {
  int made = 0;
  int failed = 0;  // the probes that failed or timed out
};
probe_counts count_probes(const std::vector<probe_sample> &samples);

// The idle round trip: the median of the request-to-reply times of the probes that
// passed, the same measure as the loaded figures, so that whatever answers a
// connection on the way (a proxy, a link accelerator) adds nothing to the increase.
std::optional<double> idle_round_trip(const std::vector<probe_sample> &samples);

// The median set-up time of the probes that passed.
std::optional<double> setup_median(const std::vector<probe_sample> &samples);

// The median set-up time of the idle probes that passed, when it is far from their
// request-to-reply time (under half of it, by more than 5 ms): something on the path
// completes the connections before the server sees them. Nothing otherwise.
std::optional<double> idle_setup_apart(const std::vector<probe_sample> &samples);

// The first part of a throughput test, while the stream ramps up and the queue fills:
// its probes are marked (probe_sample::ramp), reported apart and left out of the loaded
// figures. The first second, or the first quarter of a test shorter than 4 s.
inline constexpr double LOADED_RAMP_MS = 1000.0;
double loaded_ramp_ms(int duration_ms);

// What one probe of a throughput test measured of the stream's queue, the value the
// loaded figures are of: the request-to-reply time of a probe that passed, the
// exchange that waits behind the stream in the same queue, and the one a busy server
// would also slow. A probe that timed out counts with the limit it ran into (its own,
// loaded_probe_limits, or the library's), a time it took at least: a probe times out
// under load where the queue is deepest (its request or its SYN dropped at the tail of
// a full queue and sent again after a time-out, or a connection that a queue of
// seconds keeps from standing in time); left out, it would hold the median under what
// the line does, where ICMP loses only the echo that was dropped. A late probe
// (probes_under_load) counts with its set-up time, when it passed or its reply timed
// out. Other failures measure nothing.
std::optional<double> loaded_time(const probe_sample &sample);

struct loaded_figures {
  probe_counts counts;  // of the probes after the ramp
  // Of the probes after the ramp, by loaded_time, each value weighted by the stretch of
  // the test it stands for: half the way to the values that joined the queue (a
  // request, or a set-up where that is what counts) before and after it. The probes
  // start at the schedule's pace, but a request joins the queue a set-up after its
  // probe's start, so that the requests come further apart while the queue grows, and
  // the late probes' set-ups fill the last stretch again; weighted so, the figures are
  // the queue's over the test, as echoes sent at an even pace read it.
  std::optional<double> median_ms;
  std::optional<double> p90_ms;
  std::optional<double> connect_median_ms;  // of the set-up times, for comparison
  std::optional<double> increase_ms;        // median_ms less the idle round trip
  std::optional<double> rpm;                // round trips per minute: 60000 / median_ms
  const char *grade = nullptr;              // of increase_ms
  probe_counts ramp_counts;                 // of the probes in the ramp
  std::optional<double> ramp_median_ms;     // their median by loaded_time
};
loaded_figures loaded_figures_of(const std::vector<probe_sample> &samples,
                                 std::optional<double> idle_ms);

// Of a loaded prober's probes (in the order they started), those that measured the
// stream's queue, among those that started before the stream ended (end_ms, on the
// test's clock). A probe whose connection stood before the end sent its request into
// the queue, and the request and its reply wait behind what was queued when they
// joined it, even when the reply comes back after the end. One whose connection stood
// after the end met a draining queue with its request; but its set-up waited behind
// the stream's queue as it was when the probe started (the SYN-ACK behind a download,
// the SYN behind an upload), as an echo sent then would: it is kept, marked late, and
// counts with its set-up time, when setups_count. That is when the idle baseline's
// set-up takes the path's round trip (not idle_setup_apart): where something on the
// path completes connections, a set-up says nothing of the queue, and late probes are
// left out. A failed probe that never connected is kept when it started before the end.
// The queue is deepest at the stream's end, and a probe that starts late still measures
// it, so that the last seconds of a test whose queue grows until its end weigh in the
// figure as they do in an echo's.
std::vector<probe_sample> probes_under_load(const std::vector<probe_sample> &samples, double end_ms,
                                            bool setups_count);

// Whether the loaded prober starts a probe now_ms into a test of duration_ms: while
// the stream runs, when late probes count (setups_count, as probes_under_load); with
// them left out, only when its request would go before the end, by the last probe's
// set-up time (last_setup_ms).
bool loaded_probe_due(double now_ms, double last_setup_ms, int duration_ms, bool setups_count);

// The loaded prober's gap between two starts: as often as keeps the probes' traffic
// under PROBE_SHARE of the rate measured so far (rate_mbps; 0 when none is known yet),
// but at least MIN_LOADED_PROBES after the ramp of a test of duration_ms (for a 10 s
// test this floor costs more than the share on a line slower than 64 kbit/s), and
// never closer than the prober's fastest pace. The share is small because what the
// probes keep waiting in a deep queue at once (the share times the queue's time) is
// taken from the stream's window: behind a queue of a second at 1 Mbit/s, 1 % brought
// the stream's second overflow of the queue a second sooner, and its repair after the
// test's end. On a slower line so small a share leaves few probes for the median: there
// the gap allows WANTED_LOADED_PROBES after the ramp, as long as that stays within
// PROBE_SHARE_MAX of the rate.
inline constexpr double PROBE_SHARE = 0.004;
inline constexpr double PROBE_SHARE_MAX = 0.01;
inline constexpr int WANTED_LOADED_PROBES = 6;
// What one probe puts on the wire in the busier direction, as a shaper counts it
// (frames with their Ethernet header): the SYN, the ACK, the request and the reset that
// ends it (about 280 bytes), with room for a SYN or a request sent again under load
// (counted on a line with a queue of a second: about 380 bytes a probe).
inline constexpr double PROBE_WIRE_BYTES = 400.0;
inline constexpr int MIN_LOADED_PROBES = 2;
double loaded_probe_gap_ms(double rate_mbps, int duration_ms);

// Whether the loaded prober makes its probe in the middle of the ramp (ramp_ms), where
// the stream is still filling the queue: when the gap the rate so far allows
// (gap_ms) is no wider than the ramp. Otherwise the first probe comes at the ramp's end.
bool loaded_ramp_probe(double gap_ms, double ramp_ms);

// The loaded prober's gap after a start at now_ms into a test of duration_ms, from the
// gap the share allows (gap_ms): where the next start would come after the stream's
// end, the last one is brought to LOADED_LAST_START_MS before the end, so that the
// deepest part of a queue that grows until the end is measured however wide the gap;
// unless that would start it less than half a gap after this one (this start is close
// enough to the end then). The gap is never below the prober's fastest pace.
inline constexpr double LOADED_LAST_START_MS = 100.0;
double loaded_next_gap_ms(double now_ms, double gap_ms, int duration_ms);

// A loaded probe's limits, from the deepest queue the test's earlier probes saw
// (deepest_ms: the longest set-up or reply of one that passed, or the limit one that
// timed out ran into) and the time from the probe's start to the test's end (left_ms).
// The library's limits (3 s, 2 s) would cut off a queue of more than about two
// seconds, where each pass of a probe takes the queue's time, and the queue grows
// while the test runs: so the set-up may take LOADED_LIMIT_FACTOR times the deepest
// seen (at most LOADED_LIMIT_MAX_MS), and the reply that times the probe's own set-up,
// the whole probe ending no later than LOADED_HOLD_MS after the test's end and within
// twice LOADED_LIMIT_MAX_MS of its start (so that it holds the run no longer than
// that, or than the library's limits would); never below the library's limits. The
// hold leaves a probe that starts as the stream ends (a late one, whose set-up is what
// it measures) a set-up of 4 s, a queue as deep as a deep router's, and its reply the
// library's limit.
inline constexpr double LOADED_LIMIT_FACTOR = 2.0;
inline constexpr int LOADED_LIMIT_MAX_MS = 8000;
inline constexpr int LOADED_HOLD_MS = 6000;
probe_limits loaded_probe_limits(double deepest_ms, double left_ms);

// Whether the line has emptied, by the probes made since a test ended (in the order
// they ended): one read within the margin of the idle round trip (idle_ms) or, with
// none known, two in a row within the margin of each other. The margin, 20 % and
// 10 ms, is what the next run's ping is allowed to differ from the first run's.
bool line_emptied(const std::vector<probe_sample> &ended, std::optional<double> idle_ms);
inline constexpr double EMPTY_MARGIN_FACTOR = 1.2;
inline constexpr double EMPTY_MARGIN_MS = 10.0;

// "A+" below 5 ms, "A" below 30, "B" below 60, "C" below 200, "D" below 400, else "F".
const char *bufferbloat_grade(double increase_ms);

// The worse grade of the directions that have one; nullptr when none has.
const char *worst_grade(const run_result &run);

}  // namespace tarvik::cli

#endif
