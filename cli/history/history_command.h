// `tarvik history`: the recorded runs as a table with a summary of the period, as JSON
// or CSV, or as a chart of the figures over time.
#ifndef TARVIK_CLI_HISTORY_COMMAND_H
#define TARVIK_CLI_HISTORY_COMMAND_H

#include <optional>
#include <string>

namespace tarvik::cli {

// True when the command line asks for the subcommand: "history" as the first argument.
bool is_history_command(int argc, const char *const *argv);

// Runs the subcommand; argv[0] is "history". Returns the exit status: 0, 1 when the
// history could not be read or the output not written, 2 for a usage error.
int run_history_command(int argc, const char *const *argv);

// "7d", "24h", "30m", "90s", "2w", "1.5h" in seconds; nothing for any other text.
std::optional<double> period_seconds(const std::string &text);

}  // namespace tarvik::cli

#endif
