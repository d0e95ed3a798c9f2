// The command's own words on why a test failed, added after the library's message: the
// library keeps its fixed texts, and the command looks again (connects and probes
// itself, reads the clock and the figures) to say what happened and what kind of
// failure it was.
#ifndef TARVIK_CLI_NETWORK_FAILURE_DIAGNOSIS_H
#define TARVIK_CLI_NETWORK_FAILURE_DIAGNOSIS_H

#include <optional>
#include <string>
#include <vector>

#include "figures/stream_check.h"
#include "record/error_kind.h"
#include "record/run_record.h"

namespace tarvik::cli {

struct diagnosis {
  std::string cause;  // empty when there is nothing to add
  error_kind kind = error_kind::other;
};

// A failed probe exchange, said of the server: a web server or another peer that does
// not speak the protocol, silence, a close or reset without a reply. A close or reset at
// once by a server that echoed a probe of this process before is a refusal (turned_away);
// when_fine is the kind for a probe that went well.
diagnosis probe_diagnosis(const session_info &info, const probe_sample &probe,
                          error_kind when_fine);
bool probe_answered_before(const session_info &info);

// A failure that the library reported, with outcome.error its message.
diagnosis diagnose_failure(const session_info &info, test_kind kind, const test_outcome &outcome);

// How a stream ended early or went wrong, whether the library passed it or failed it:
// reset says the library saw a reset (its download failed with a receive error).
// ping_ms, when the run has it, tells how late the end of a stream is seen.
struct stream_end {
  stream_review review;
  bool reset = false;
  std::optional<double> ping_ms;
  // A stream that nearly stopped with its connection open: what stopped.
  enum class stall { server, path, server_or_path } stalled_by = stall::server;
};

// What stopped a stream that nearly stopped at stopped_ms (on the test's clock) with its
// connection open. The path, when the probes made from then on failed from some point
// and none was answered after, and a probe of the command's own is answered now (probed
// for up to 10 s: a stream that overflowed a deep queue leaves it full for seconds); the
// server, when probes were answered throughout or none is answered now; either, when no
// probe was made then and the server answers now.
stream_end::stall stalled_by(const session_info &info, const std::vector<probe_sample> &probes,
                             double stopped_ms);

// The note of a stream that nearly stopped and then resumed (review.resumed): how long
// it stood still, and what that says of the line.
std::string resumed_note(const stream_review &review);

// The message for a stream that did not run as asked (verdict other than full).
std::string stream_message(const session_info &info, test_kind kind, const stream_end &end);
diagnosis diagnose_stream(const session_info &info, test_kind kind, const stream_end &end);

// True when a stream that ran ran_ms ended where a limit on stream length set in whole
// seconds would end it, seen ping_ms late at most.
bool matches_stream_limit(double ran_ms, std::optional<double> ping_ms);

// Seconds for people: "1.00 s", "0.002 s".
std::string seconds_text(double ms);

}  // namespace tarvik::cli

#endif
