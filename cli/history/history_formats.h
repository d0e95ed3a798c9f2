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
std::string history_table(const std::vector<history_row> &rows, const history_summary &summary);

// {"runs":[...],"summary":{...}}, indented, with a final newline; rows are all the runs
// that the summary covers.
std::string history_json(const std::vector<history_row> &rows, const history_summary &summary);

// A header line, then one line per run.
std::string history_csv(const std::vector<history_row> &rows);

// A time in seconds since 1970 as UTC text: "2026-12-25T20:40:02.123Z".
std::string unix_time_text(double seconds);

}  // namespace tarvik::cli

#endif
