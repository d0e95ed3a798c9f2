// The recorded runs as the history subcommand prints them: a table with a summary for
// people, one JSON document, or CSV rows.
#ifndef TARVIK_CLI_HISTORY_FORMATS_H
#define TARVIK_CLI_HISTORY_FORMATS_H

#include <string>
#include <vector>

#include "history_row.h"
#include "history_summary.h"

namespace tarvik::cli {

// The table shows this many of the newest runs unless asked for more; the summary
// covers every run chosen.
inline constexpr std::size_t TABLE_ROWS = 50;

// The rows, newest last (the newest of the runs chosen), then the summary of all the
// runs chosen; a line says how many are in the summary alone, and one that there are
// none when there are none.
struct table_options {
  std::size_t width = 80;      // the columns that a line may take
  bool utc = false;            // times in UTC, else in the local zone; either is named
  const char *ellipsis = "~";  // ends a cut text
};
// The summary of the runs against one server (every server's together when server is
// empty).
struct server_summary {
  std::string server;
  history_summary summary;
};
// rows as above; a summary for each server, in the order given.
std::string history_table(const std::vector<history_row> &rows,
                          const std::vector<server_summary> &summaries,
                          const table_options &options);

// The JSON document, a run at a time: {"runs":[...],"summary":{...},"servers":[...]},
// indented, with a final newline. The start, then each row (first says it is the
// first), then the end with the summaries; any_rows says whether a row was written.
// summary is of every run chosen (null where there is none: runs against several
// servers summed up apart), servers holds each server's own, with its name first.
std::string history_json_start();
std::string history_json_row(const history_row &row, bool first);
std::string history_json_end(const std::optional<history_summary> &summary,
                             const std::vector<server_summary> &servers, bool any_rows);

// CSV: the header line, then one line per run.
std::string history_csv_header();
std::string history_csv_row(const history_row &row);

// A time in seconds since 1970 as UTC text: "2026-12-25T20:40:02.123Z".
std::string unix_time_text(double seconds);

}  // namespace tarvik::cli

#endif
