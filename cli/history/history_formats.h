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

// The newest max_rows rows, newest last, then the summary of all of them; a line that
// says so when there are no rows.
std::string history_table(const std::vector<history_row> &rows, const history_summary &summary,
                          std::size_t max_rows);

// {"runs":[...],"summary":{...}}, indented, with a final newline.
std::string history_json(const std::vector<history_row> &rows, const history_summary &summary);

// A header line, then one line per run.
std::string history_csv(const std::vector<history_row> &rows);

}  // namespace tarvik::cli

#endif
