// The options of a run that keep its result beyond the run, --record (into the history
// file), --history-file and --prometheus-textfile, and the history file's default place.
#ifndef TARVIK_CLI_HISTORY_RECORDING_OPTIONS_H
#define TARVIK_CLI_HISTORY_RECORDING_OPTIONS_H

#include <string>

#include "record/settings.h"

namespace CLI {
class App;
}

namespace tarvik::cli {

// Adds the options to the command's parser, and a word about `tarvik history` to its
// help.
void add_recording_options(CLI::App &app, recording_options *options);

// $XDG_STATE_HOME/tarvik/history.db, or ~/.local/state/tarvik/history.db when the
// variable is unset or not an absolute path, as the XDG rules say.
std::string default_history_file();

}  // namespace tarvik::cli

#endif
