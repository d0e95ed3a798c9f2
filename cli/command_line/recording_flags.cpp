#include "command_line/recording_flags.h"

#include <CLI/CLI.hpp>
#include <filesystem>

namespace tarvik::cli {
namespace {

// A file can only be written where its folder exists; that is known before any test.
std::string folder_exists(const std::string &path) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code error;
  if (path.empty() || path.back() == '/') return "'" + path + "' names no file";
  if (!folder.empty() && !std::filesystem::is_directory(folder, error))
    return "the folder '" + folder.string() + "' does not exist";
  return {};
}

// node_exporter's textfile collector reads only the files named *.prom of its folder.
std::string textfile_problem(const std::string &path) {
  if (!path.ends_with(".prom"))
    return "'" + path +
           "' does not end in .prom (node_exporter's textfile collector reads only those)";
  return folder_exists(path);
}

}  // namespace

void add_recording_options(CLI::App &app, recording_options *options) {
  CLI::Option *record =
      app.add_flag("--record", options->record,
                   "Add each run to the history file (see 'tarvik history --help')")
          ->option_text(" ");
  app.add_option("--history-file", options->history_file,
                 "The history file of --record (default:\n"
                 "$XDG_STATE_HOME/tarvik/history.db, ~/.local/state/tarvik/history.db)")
      ->option_text("FILE")
      ->take_last()
      ->needs(record)
      ->check([](const std::string &path) {
        return path.empty() || path.back() == '/' ? "'" + path + "' names no file" : "";
      });
  app.add_option("--prometheus-textfile", options->textfile,
                 "Write the last run's figures to FILE.prom for node_exporter's\n"
                 "textfile collector (replaced at once, never seen half written;\n"
                 "a cancelled run leaves it as it was)")
      ->option_text("FILE.prom")
      ->take_last()
      ->check(textfile_problem);
  app.footer(app.get_footer() + "\n\nRecorded runs: tarvik history [--since 7d] [--plot FILE.svg] "
                                "(see tarvik history --help)");
}

}  // namespace tarvik::cli
