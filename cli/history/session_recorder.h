// Keeps the runs of a session beyond it: an output that passes every event on to the
// command's own output, then adds each finished run to the history file and writes the
// last one to the Prometheus textfile. A run's output comes first; a failure to record
// is said on stderr and changes the command's exit status, never its output.
#ifndef TARVIK_CLI_HISTORY_SESSION_RECORDER_H
#define TARVIK_CLI_HISTORY_SESSION_RECORDER_H

#include <memory>

#include "record/session_events.h"
#include "recording_options.h"

namespace tarvik::cli {

// out itself when nothing is to be recorded, else out wrapped in a recorder.
std::unique_ptr<output> record_session(std::unique_ptr<output> out,
                                       const recording_options &options);

// The command's exit status once the session is over: exit_status::recording_failed in
// place of ok or test_failed when a run could not be recorded; any other status as it is. A process
// runs one session, so the outcome is kept for the process.
int recording_status(int status);

}  // namespace tarvik::cli

#endif
