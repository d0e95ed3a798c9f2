// Runs the selected tests through the library, once per run, and tells the output what
// happens.
#ifndef TARVIK_CLI_SESSION_H
#define TARVIK_CLI_SESSION_H

#include <vector>

#include "output.h"
#include "run_record.h"

namespace tarvik::cli {

// Runs up to info.runs runs and returns them. It stops after a run that failed or was
// cancelled; that run is the last one returned.
std::vector<run_result> run_session(const session_info &info, output &out);

}  // namespace tarvik::cli

#endif
