// One recorded run, as the history file keeps it: when, against which server, how it
// ended, its figures and the whole JSON record of the run.
#ifndef TARVIK_CLI_HISTORY_ROW_H
#define TARVIK_CLI_HISTORY_ROW_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace tarvik::cli {

// The figures of a row, in the order of its columns; the keys are those of the
// command's JSON and CSV output.
enum class history_figure {
  ping_ms,
  jitter_ms,
  download_mbps,
  upload_mbps,
  idle_rtt_ms,
  download_loaded_ms,
  download_loaded_p90_ms,
  upload_loaded_ms,
  upload_loaded_p90_ms,
};
inline constexpr std::size_t HISTORY_FIGURE_COUNT = 9;
inline constexpr std::array<history_figure, HISTORY_FIGURE_COUNT> ALL_HISTORY_FIGURES = {
    history_figure::ping_ms,
    history_figure::jitter_ms,
    history_figure::download_mbps,
    history_figure::upload_mbps,
    history_figure::idle_rtt_ms,
    history_figure::download_loaded_ms,
    history_figure::download_loaded_p90_ms,
    history_figure::upload_loaded_ms,
    history_figure::upload_loaded_p90_ms};

const char *history_figure_key(history_figure f);

// What the summary and the chart need of a run: when it started, how it ended and its
// figures. A long history is read as these alone, which are a fraction of a row.
struct run_figures {
  double unix_time = 0.0;  // when the run started, in seconds since 1970
  std::string status;      // "ok", "incomplete", "error" or "cancelled"
  std::string server;      // host:port as the user named it
  std::array<std::optional<double>, HISTORY_FIGURE_COUNT> figures{};

  std::optional<double> &operator[](history_figure f) {
    return figures[static_cast<std::size_t>(f)];
  }
  const std::optional<double> &operator[](history_figure f) const {
    return figures[static_cast<std::size_t>(f)];
  }
  bool failed() const { return status == "error" || status == "incomplete"; }
};

struct history_row : run_figures {
  std::int64_t id = 0;   // given by the file; 0 before the row is stored
  std::string time;      // unix_time as UTC text: "2026-12-25T20:40:02.123Z"
  std::string finished;  // when it ended, the same way
  std::string host;      // the host as given
  std::int64_t port = 0;
  std::string address;    // the address that the tests used
  bool local = false;     // the server was the one of --local
  std::int64_t run = 1;   // its place in its session, from 1
  std::int64_t runs = 1;  // the runs that the session asked for
  std::optional<std::string> failed_test;
  std::optional<std::string> error;       // the library's message
  std::optional<std::string> cause;       // the command's diagnosis
  std::optional<std::string> error_kind;  // a word for the kind of failure
  std::optional<std::string> grade;       // of the latency under load
  std::string version;                    // the tarvik that recorded it
  std::string record;                     // the run's JSON record, compact
};

}  // namespace tarvik::cli

#endif
