// A second look at a throughput test that the library counted as passed: the library
// ends a download without an error when the server closes, and counts a stream that
// stopped moving as a slow one. The command tells those apart from a real measurement.
#ifndef TARVIK_CLI_STREAM_CHECK_H
#define TARVIK_CLI_STREAM_CHECK_H

#include "run_record.h"

namespace tarvik::cli {

enum class stream_verdict {
  full,       // data moved until the requested time was up
  nothing,    // not one byte moved
  stalled,    // data moved at first, then nearly stopped for the second half of the test
  cut_short,  // the stream ended well before the requested time
};

struct stream_review {
  stream_verdict verdict = stream_verdict::full;
  double ran_ms = 0.0;       // how long data moved (stalled: until it stopped)
  double bytes = 0.0;        // what the figure counts, estimated from it
};

// A stream that ends more than this share of the requested time early is cut short;
// the slack covers the connection set-up that the command's own clock includes.
inline constexpr double CUT_SHORT_SHARE = 0.95;

// Bytes that a stream from a real server carries within its first moments; a stream
// that ends with fewer did not come from one.
inline constexpr double TOO_FEW_BYTES = 65536.0;

stream_review review_stream(const test_outcome &outcome, int duration_ms);

}  // namespace tarvik::cli

#endif
