// Where the history of runs is kept when no --history-file says otherwise.
#ifndef TARVIK_CLI_HISTORY_RECORDING_OPTIONS_H
#define TARVIK_CLI_HISTORY_RECORDING_OPTIONS_H

#include <string>

#include "record/settings.h"

namespace tarvik::cli {

// $XDG_STATE_HOME/tarvik/history.db, or ~/.local/state/tarvik/history.db when the
// variable is unset or not an absolute path, as the XDG rules say.
std::string default_history_file();

}  // namespace tarvik::cli

#endif
