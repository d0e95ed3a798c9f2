// A run of the command as a row of the history: its figures from the run record, the
// same ones that the CSV output gives, and the run's JSON record as the JSON lines
// output writes it.
#ifndef TARVIK_CLI_HISTORY_RUN_ROW_H
#define TARVIK_CLI_HISTORY_RUN_ROW_H

#include <optional>
#include <string>

#include "history_row.h"
#include "record/run_record.h"

namespace tarvik::cli {

history_row run_row(const session_info &info, const run_result &run);

// A word for how a run failed, or nothing when it passed. The run record names no kind
// for a failed test yet, so only the kinds that its status says are given.
std::optional<std::string> run_error_kind(const run_result &run);

}  // namespace tarvik::cli

#endif
