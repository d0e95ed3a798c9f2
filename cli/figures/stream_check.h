// A second look at a throughput test: the library ends a download without an error when
// the server closes, fails a transfer that the server cut with a reset or a close, and
// counts a stream that stopped moving as a slow one. The command tells those apart from
// a real measurement, and keeps the figure of the part of a stream that ran.
#ifndef TARVIK_CLI_FIGURES_STREAM_CHECK_H
#define TARVIK_CLI_FIGURES_STREAM_CHECK_H

#include <optional>

#include "record/run_record.h"

namespace tarvik::cli {

enum class stream_verdict {
  full,       // data moved until the requested time was up
  nothing,    // not one byte moved: the server never answered the request
  stalled,    // data moved at first, then nearly stopped for the rest of the test
  cut_short,  // the stream ended well before the requested time
};

struct stream_review {
  stream_verdict verdict = stream_verdict::full;
  double ran_ms = 0.0;  // how long data moved (stalled: until it stopped)
  double bytes = 0.0;   // what the figure counts, estimated from it
  // stalled: the stream moved again after a quiet span from ran_ms on (the rule of
  // RESUMED_BYTES below), and how long that span was.
  bool resumed = false;
  double quiet_ms = 0.0;
};

// A stream that ends more than this share of the requested time early is cut short;
// the slack covers the connection set-up that the command's own clock includes.
inline constexpr double CUT_SHORT_SHARE = 0.95;

// Bytes that a stream from a real server carries within its first moments; a stream
// that ends with fewer did not come from one.
inline constexpr double TOO_FEW_BYTES = 65536.0;

// A stream has nearly stopped when its second half moved both less than a quarter of
// what its first half moved and less than 256 kbit/s. A peer that takes no data lets
// its kernel acknowledge a receive buffer's worth at once and then less and less (some
// 15 kB/s in the second second on loopback); an honest line's acknowledgements follow
// its pace, so that its second half moves about as much as its first, and slow start on
// a long round trip makes the first half small, never the second. Only a line whose
// far end took a large burst into its buffers at first looks like a stall by the share
// alone: STALLED_BELOW_BYTES_PER_S keeps every such line from 256 kbit/s up.
inline constexpr double STALL_GROWTH = 1.25;
inline constexpr double STALLED_BELOW_BYTES_PER_S = 32000.0;

// A stall that a slow line's deep queue explains rather than a cut path or a server
// that stopped: the first window overflows the router queue, the sender reads the
// queue's seconds as a time-out and backs off, and the bytes that fill the hole wait
// behind the queue; the count stands still for seconds, then moves again. A stream
// that nearly stopped has resumed when it moved at a slow line's pace until it stopped
// (under STALLED_BELOW_BYTES_PER_S: a peer that takes nothing takes a buffer at once) and
// its count later rose by RESUMED_BYTES and RESUMED_SHARE of the count where it
// stopped, beyond what the reports' rounding moves it, after standing still for
// RESUMED_QUIET_MS or more (a 24 kbit/s line moves a segment each half second). A cut
// path moves no byte after the point where it was cut.
inline constexpr double RESUMED_BYTES = 1000.0;
inline constexpr double RESUMED_SHARE = 0.05;
inline constexpr double RESUMED_QUIET_MS = 1000.0;

stream_review review_stream(const test_outcome &outcome, int duration_ms);

// The figure of the part of a stream that ran, from the last periodic progress report
// (acknowledged bytes for an upload) before a transfer failed; nothing when no report
// saw data move.
struct partial_stream {
  double mbps = 0.0;
  double ran_ms = 0.0;  // up to that report
  double bytes = 0.0;
};
std::optional<partial_stream> partial_figure(const test_outcome &outcome, int duration_ms);

// The figure of the probes of a latency test that finished before it was stopped: the
// library reports each probe as it ends and makes the next at once, so the time between
// two reports on the command's clock (from the test's start for the first) is one
// probe's time. Nothing when no probe finished.
struct partial_ping {
  double mean_ms = 0.0;
  double jitter_ms = 0.0;  // the mean difference between successive probes, as the library's
  int probes = 0;
};
std::optional<partial_ping> partial_ping_figure(const test_outcome &outcome);

}  // namespace tarvik::cli

#endif
