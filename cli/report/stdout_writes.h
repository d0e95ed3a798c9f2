// The fate of the command's standard output. A write that fails (a full disk, a reader
// that went away) is remembered here, and the test that runs is cancelled, since its
// results could no longer be shown.
#ifndef TARVIK_CLI_REPORT_STDOUT_WRITES_H
#define TARVIK_CLI_REPORT_STDOUT_WRITES_H

#include <cstdio>
#include <string>

namespace tarvik::cli {

// Flushes stream; false when this or an earlier write to it failed. Safe from the
// library's progress thread, which writes while the test thread waits in the library.
bool flush_output(std::FILE *stream);

// The errno of the first failed write, 0 while every write went through.
int output_error();

// Writes text and flushes, recording the reason of a failed write as flush_output does.
bool write_output(std::FILE *stream, const std::string &text);

}  // namespace tarvik::cli

#endif
