#include "history_command.h"

#include <CLI/CLI.hpp>
#include <map>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "history_formats.h"
#include "history_plot.h"
#include "history_store.h"
#include "record/exit_status.h"
#include "record/text_format.h"
#include "recording_options.h"
#include "report/plot_path.h"
#include "report/stdout_writes.h"
#include "report/table_layout.h"
#include "report/terminal.h"

namespace tarvik::cli {
namespace {

constexpr std::int64_t MAX_LIMIT = 1000000000;

const char *const FOOTER = R"(Examples:
  tarvik history                        every recorded run, with a summary
  tarvik history --since 7d --plot week.svg
  tarvik history --server speed.example.net --limit 20
  tarvik history -f csv > runs.csv

The runs are those that a run with the record option kept (see RECORDING AND HISTORY
in tarvik(1)); the file is a plain SQLite database that the sqlite3 shell reads:
  sqlite3 ~/.local/state/tarvik/history.db 'SELECT time, download_mbps FROM runs')";

struct history_options {
  std::string history_file;
  std::string since;
  std::string server;
  std::string limit;
  std::string format = "human";
  std::string plot_path;
  bool utc = false;
  bool combined = false;
};

// Not derived from std::exception, so the handler around show would not catch it: refuse belongs
// in the checks that run inside the first try block.
struct usage_error {
  std::string message;
};

[[noreturn]] void refuse(std::string message) { throw usage_error{std::move(message)}; }

void add_options(CLI::App &app, history_options *options) {
  app.add_option("--history-file", options->history_file,
                 "The history to read (default:\n"
                 "$XDG_STATE_HOME/tarvik/history.db, ~/.local/state/tarvik/history.db)")
      ->option_text("FILE")
      ->take_last();
  app.add_option("--since", options->since,
                 "Only the runs of this last period: 30m, 24h, 7d, 2w (s, m, h, d, w)")
      ->option_text("PERIOD")
      ->take_last();
  app.add_option("--server", options->server,
                 "Only the runs against this server, named as HOST or HOST:PORT")
      ->option_text("HOST")
      ->take_last();
  app.add_option("--limit", options->limit,
                 "Only the newest N runs of those chosen; the table shows the\n"
                 "newest 50 without it, the summary all of them")
      ->option_text("N")
      ->take_last();
  app.add_option("-f,--format", options->format, "Output: human (the default), json or csv")
      ->option_text("FORMAT")
      ->take_last();
  app.add_flag("--utc", options->utc, "Times in UTC; without it in the local time zone, named")
      ->option_text(" ");
  app.add_flag("--combined", options->combined,
               "One summary of the runs against every server together; without\n"
               "it, a summary of each server's runs")
      ->option_text(" ");
  app.add_option("--plot", options->plot_path,
                 "Also write a chart of the figures over time, as SVG")
      ->option_text("FILE.svg")
      ->take_last();
}

history_filter filter_from(const history_options &options) {
  history_filter filter;
  if (!options.since.empty()) {
    std::optional<double> seconds = period_seconds(options.since);
    if (!seconds)
      refuse("--since: " + quote(options.since) + " is not a period (say 30m, 24h, 7d or 2w)");
    // The period is a fractional count of seconds, while the system clock counts in whole ticks,
    // so it has to be cast before the subtraction. "7d" puts the cutoff 604800 s before now.
    auto cutoff = std::chrono::system_clock::now() -
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(
                      std::chrono::duration<double>(*seconds));
    filter.since = iso_time(cutoff);
  }
  if (!options.server.empty()) filter.server = options.server;
  if (!options.limit.empty()) {
    std::int64_t value = 0;
    const std::string &text = options.limit;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The comparison with the end of the text refuses trailing characters, as in "20x", which
    // from_chars would accept as 20. Zero and negative numbers fail the lower bound.
    if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > MAX_LIMIT)
      refuse("--limit: " + quote(text) + " is not a whole number from 1 on");
    filter.limit = value;
  }
  return filter;
}

// Called before the history is read, so that an unusable path ends as a usage error with no output
// written.
void check_plot_path(const std::string &path) {
  if (path.empty()) return;
  const std::string problem = plot_path_problem(path);
  if (!problem.empty()) refuse(problem);
}

// The status after a write of the output failed: the death by SIGPIPE that a reader who
// went away expects, or a message.
int write_failure() {
  if (output_error() == EPIPE) {
    std::signal(SIGPIPE, SIG_DFL);
    std::raise(SIGPIPE);
    return 128 + SIGPIPE;
  }
  std::fprintf(stderr, "tarvik history: cannot write the output: %s\n",
               std::strerror(output_error()));
  return exit_code(exit_status::test_failed);
}

int write_text(const std::string &text) {
  return write_output(stdout, text) ? exit_code(exit_status::ok) : write_failure();
}

// Writes the chart of --plot; the status it leaves.
int plot(const history_options &options, const history_filter &filter,
         const std::optional<history_store> &store, const std::vector<run_figures> &figures) {
  if (figures.empty()) {
    std::fprintf(stderr, "tarvik history: no plot written: no runs recorded for this choice\n");
    return exit_code(exit_status::ok);
  }
  std::string error;
  if (write_history_plot(options.plot_path, {figures, store->servers(filter)}, &error))
    return exit_code(exit_status::ok);
  std::fprintf(stderr, "tarvik history: cannot write the plot: %s\n", error.c_str());
  return exit_code(exit_status::test_failed);
}

// The output in pieces of about this size, so that a long history is written as it is
// read, in memory that does not grow with it.
constexpr std::size_t WRITE_PIECE = 64 * 1024;

// JSON or CSV of every row chosen, written as the rows are read. The JSON summaries
// come after the rows and are made from them as they pass: each server's, and that of
// every run together where there is one server or --combined asks for it.
int stream_rows(const history_options &options, const history_filter &filter,
                const std::optional<history_store> &store) {
  const bool json = options.format == "json";
  std::string piece = json ? history_json_start() : history_csv_header();
  // Each server's, in the order of their names, as the history's query gives them.
  std::map<std::string, summary_builder> each;
  summary_builder all;
  bool written = true;
  bool any = false;
  if (store) {
    store->each_row(filter, [&](const history_row &row) {
      if (json) {
        each[row.server].add(row);
        if (options.combined) all.add(row);
      }
      piece += json ? history_json_row(row, !any) : history_csv_row(row);
      any = true;
      if (piece.size() < WRITE_PIECE) return true;
      written = write_output(stdout, piece);
      piece.clear();
      return written;
    });
  }
  if (!written) return write_failure();
  if (json) {
    std::vector<server_summary> summaries;
    for (auto &[server, builder] : each) summaries.push_back({server, builder.finish()});
    std::optional<history_summary> whole;
    if (summaries.size() == 1) {
      whole = summaries.front().summary;
    } else if (options.combined || summaries.empty()) {
      whole = all.finish();
    }
    piece += history_json_end(whole, summaries, any);
  }
  return write_text(piece);
}

// The chart reads the figures of every run chosen, and so does the summary of the
// table, which shows the whole rows of the newest alone; JSON and CSV read every row
// once, one at a time.
int show(const history_options &options, const history_filter &filter) {
  std::string path = options.history_file.empty() ? default_history_file() : options.history_file;
  // No file yet is a history without runs; any other file must be a history.
  std::optional<history_store> store = history_store::open_for_reading(path);
  int status = exit_code(exit_status::ok);
  std::optional<history_summary> summary;
  std::vector<run_figures> figures;
  if (!options.plot_path.empty() || options.format == "human") {
    if (store) figures = store->select_figures(filter);
    summary = summarize(figures);
    if (!options.plot_path.empty()) status = plot(options, filter, store, figures);
  }
  if (options.format != "human") {
    int written = stream_rows(options, filter, store);
    return written != exit_code(exit_status::ok) ? written : status;
  }
  history_filter rows_filter = filter;
  if (!filter.limit) rows_filter.limit = TABLE_ROWS;
  std::vector<history_row> rows;
  if (store) rows = store->select(rows_filter);
  table_options layout;
  layout.width = table_width(stdout);
  layout.utc = options.utc;
  if (detect_terminal(stdout).utf8) layout.ellipsis = "\u2026";
  // Runs against several servers: a summary of each, as their figures are not alike.
  std::vector<server_summary> summaries;
  std::vector<std::string> servers = store ? store->servers(filter) : std::vector<std::string>{};
  if (servers.size() > 1 && !options.combined) {
    std::map<std::string, summary_builder> builders;
    for (const run_figures &row : figures) builders[row.server].add(row);
    for (const std::string &server : servers)
      summaries.push_back({server, builders[server].finish()});
  } else {
    summaries.push_back({"", *summary});
  }
  int written = write_text(history_table(rows, summaries, layout));
  return written != exit_code(exit_status::ok) ? written : status;
}

}  // namespace

// Reads a number followed directly by one unit letter: "1.5h" gives 1.5 * 3600 = 5400 seconds.
std::optional<double> period_seconds(const std::string &text) {
  double value = 0.0;
  const char *first = text.data();
  const char *last = first + text.size();
  auto [end, ec] = std::from_chars(first, last, value);
  // from_chars also accepts "inf" and "nan" as numbers, which the finite check turns away.
  if (ec != std::errc() || end == first || !std::isfinite(value) || value <= 0.0)
    return std::nullopt;
  std::string_view unit(end, static_cast<std::size_t>(last - end));
  // What follows the number must be exactly one of these units. Anything else, including no unit
  // as in "7", gets the scale 0 and is refused below.
  double scale = unit == "s"   ? 1.0
                 : unit == "m" ? 60.0
                 : unit == "h" ? 3600.0
                 : unit == "d" ? 86400.0
                 : unit == "w" ? 604800.0
                               : 0.0;
  // A hundred years is more than any history holds; beyond it the clock arithmetic would
  // leave its range.
  if (scale == 0.0 || value * scale > 100.0 * 365.25 * 86400.0) return std::nullopt;
  return value * scale;
}

// The word counts only as the first argument; after an option it is not recognised.
bool is_history_command(int argc, const char *const *argv) {
  return argc > 1 && std::string_view(argv[1]) == "history";
}

int run_history_command(int argc, const char *const *argv) {
  CLI::App app("Shows the recorded runs of tarvik: a table with the median, 10th and\n"
               "90th percentile of each figure and the share of failed runs, JSON, CSV, or a\n"
               "chart over time.",
               "tarvik history");
  app.footer(FOOTER);
  app.get_formatter()->column_width(24);
  app.usage("Usage: tarvik history [OPTIONS]");
  history_options options;
  add_options(app, &options);
  history_filter filter;
  try {
    app.parse(argc, argv);
    if (options.format != "human" && options.format != "json" && options.format != "csv")
      refuse("--format: " + quote(options.format) +
             " is not a format (choose from human, json, csv)");
    filter = filter_from(options);
    check_plot_path(options.plot_path);
  } catch (const CLI::Success &e) {
    app.exit(e);
    return exit_code(exit_status::ok);
  } catch (const CLI::ParseError &e) {
    std::fprintf(stderr, "tarvik history: %s\nTry 'tarvik history --help' for more information.\n",
                 e.what());
    return exit_code(exit_status::usage);
  } catch (const usage_error &e) {
    std::fprintf(stderr, "tarvik history: %s\nTry 'tarvik history --help' for more information.\n",
                 e.message.c_str());
    return exit_code(exit_status::usage);
  }
  try {
    return show(options, filter);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "tarvik history: %s\n", e.what());
    return exit_code(exit_status::test_failed);
  }
}

}  // namespace tarvik::cli
