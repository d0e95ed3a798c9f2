// The output for people: a live line per test on a terminal, then a summary; with
// several runs, a table of median, minimum and maximum.
#ifndef TARVIK_CLI_HUMAN_OUTPUT_H
#define TARVIK_CLI_HUMAN_OUTPUT_H

#include <cstdio>
#include <memory>

#include "output.h"
#include "terminal.h"
#include "text_format.h"

namespace tarvik::cli {

std::unique_ptr<output> make_human_output(std::FILE *stream, terminal_style style, bool quiet,
                                          throughput_unit unit);

}  // namespace tarvik::cli

#endif
