// The command line of `tarvik`, parsed with CLI11.
#ifndef TARVIK_CLI_COMMAND_LINE_OPTIONS_H
#define TARVIK_CLI_COMMAND_LINE_OPTIONS_H

#include <optional>

#include "record/exit_status.h"
#include "record/settings.h"
#include "wire_protocol.h"

namespace tarvik::cli {

// The longest test length: a server ends streams at DEFAULT_STREAM_LIMIT_MS unless its
// operator set another limit, and a test must end before the server's limit does, with
// room for a stream that runs a little past its length and is seen a round trip late.
inline constexpr int STREAM_LIMIT_MARGIN_MS = 5000;
inline constexpr int MAX_DURATION_MS = tarvik::DEFAULT_STREAM_LIMIT_MS - STREAM_LIMIT_MARGIN_MS;
// The texts name both in whole seconds.
static_assert(MAX_DURATION_MS % 1000 == 0 && tarvik::DEFAULT_STREAM_LIMIT_MS % 1000 == 0);

// Parses argv into *options. Returns an exit status when the command has to end at once
// (after --help or --version: 0, after a usage error: exit_status::usage, with the message on
// stderr); nothing when the command goes on.
std::optional<int> parse_options(int argc, const char *const *argv, settings *options);

}  // namespace tarvik::cli

#endif
