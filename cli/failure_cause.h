// The command's own words on why a test failed, added after the library's message: the
// library keeps its fixed texts, and the command looks again (connects itself, reads
// the clock and the figures) to name the likely cause.
#ifndef TARVIK_CLI_FAILURE_CAUSE_H
#define TARVIK_CLI_FAILURE_CAUSE_H

#include <string>

#include "run_record.h"
#include "stream_check.h"

namespace tarvik::cli {

// Waited for a connection attempt of the command's own.
inline constexpr int DIAGNOSIS_CONNECT_TIMEOUT_MS = 3000;

// The cause of a failure that the library reported; empty when there is nothing to add.
std::string failure_cause(const session_info &info, test_kind kind, const test_outcome &outcome);

// The message for a stream that the library counted as passed but that did not run as
// asked (verdict other than full), and the cause for it.
std::string stream_message(const session_info &info, test_kind kind, const stream_review &review);
std::string stream_cause(const session_info &info, test_kind kind, const stream_review &review);

// Seconds for people: "1.00 s", "0.002 s".
std::string seconds_text(double ms);

}  // namespace tarvik::cli

#endif
