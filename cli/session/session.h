// Runs the selected tests through the library, once per run, and tells the output what
// happens.
#ifndef TARVIK_CLI_SESSION_SESSION_H
#define TARVIK_CLI_SESSION_SESSION_H

#include <vector>

#include "record/run_record.h"
#include "record/session_events.h"

namespace tarvik::cli {

// Runs up to info.runs runs and returns them. A run that failed does not stop the
// next; an interrupt (or an output that can no longer be written) ends the session
// after the run it came in, which is then the last one returned, marked cancelled.
std::vector<run_result> run_session(const session_info &info, output &out);

// The message of a run ended by an interrupt: the library's "Cancelled by user" for
// Ctrl-C, and the signal's name for SIGTERM and SIGHUP.
std::string cancel_message();

}  // namespace tarvik::cli

#endif
