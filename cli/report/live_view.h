// The live view of a session on a terminal: a line per test redrawn as reports come,
// the server choice while candidates are probed, and the idle baseline. It draws
// nothing else; the summary is the format's.
#ifndef TARVIK_CLI_REPORT_LIVE_VIEW_H
#define TARVIK_CLI_REPORT_LIVE_VIEW_H

#include <cstdio>
#include <memory>

#include "record/session_events.h"
#include "record/text_format.h"
#include "report/terminal.h"

namespace tarvik::cli {

std::unique_ptr<output> make_live_view(std::FILE *stream, terminal_style style,
                                       throughput_unit unit);

// Several outputs fed the same events, in the order given.
std::unique_ptr<output> make_fanout(std::vector<std::unique_ptr<output>> outputs);

}  // namespace tarvik::cli

#endif
