// The formats for programs: JSON (one document for the whole command), JSON lines (one
// object per event, as it happens) and CSV (a header and one row per run). A run that
// did not pass is written in the format too; the exit status tells the rest.
#ifndef TARVIK_CLI_REPORT_MACHINE_FORMATS_H
#define TARVIK_CLI_REPORT_MACHINE_FORMATS_H

#include <cstdio>
#include <memory>

#include "record/session_events.h"

namespace tarvik::cli {

std::unique_ptr<output> make_json_output(std::FILE *stream);
std::unique_ptr<output> make_jsonl_output(std::FILE *stream);
std::unique_ptr<output> make_csv_output(std::FILE *stream);

}  // namespace tarvik::cli

#endif
