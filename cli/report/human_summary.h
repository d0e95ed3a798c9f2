// The output for people: a summary of each run; with several runs, a line for each and
// a table of median, minimum and maximum of the runs that passed. live_here says that
// the live view draws on the same stream.
#ifndef TARVIK_CLI_REPORT_HUMAN_SUMMARY_H
#define TARVIK_CLI_REPORT_HUMAN_SUMMARY_H

#include <cstdio>
#include <memory>

#include "record/session_events.h"
#include "record/text_format.h"
#include "report/terminal.h"

namespace tarvik::cli {

std::unique_ptr<output> make_human_output(std::FILE *stream, terminal_style style, bool quiet,
                                          throughput_unit unit, bool live_here);

}  // namespace tarvik::cli

#endif
