// The options of a run that keep its result beyond the run: --record (into the history
// file), --history-file and --prometheus-textfile.
#ifndef TARVIK_CLI_COMMAND_LINE_RECORDING_FLAGS_H
#define TARVIK_CLI_COMMAND_LINE_RECORDING_FLAGS_H

#include "record/settings.h"

namespace CLI {
class App;
}

namespace tarvik::cli {

// Adds the options to the command's parser, and a word about `tarvik history` to its
// help.
void add_recording_options(CLI::App &app, recording_options *options);

}  // namespace tarvik::cli

#endif
