// The figures of a run in the Prometheus text format, for node_exporter's textfile
// collector: one gauge per figure, each labelled with the server, written so that the
// collector never reads a file half written.
#ifndef TARVIK_CLI_HISTORY_PROMETHEUS_TEXTFILE_H
#define TARVIK_CLI_HISTORY_PROMETHEUS_TEXTFILE_H

#include <string>
#include <string_view>

#include "history_row.h"

namespace tarvik::cli {

// A label value with the three characters that the text format escapes escaped.
std::string prometheus_label_value(std::string_view text);

// The metrics of the run: figures that the run did not measure have no sample, so that
// a stale value is never shown as a new one.
std::string render_prometheus_textfile(const history_row &run);

// Writes text to path through a temporary file in the same folder, synced and then
// renamed over path; throws history_error with the reason. The temporary file is
// removed when anything fails.
void write_file_atomically(const std::string &path, const std::string &text);

}  // namespace tarvik::cli

#endif
