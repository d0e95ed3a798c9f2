// The command line of `tarvik`, parsed with CLI11.
#ifndef TARVIK_CLI_COMMAND_LINE_OPTIONS_H
#define TARVIK_CLI_COMMAND_LINE_OPTIONS_H

#include <optional>
#include <string>
#include <vector>

#include "history/recording_options.h"
#include "network/resolve.h"
#include "record/exit_status.h"
#include "record/run_record.h"
#include "record/target.h"
#include "record/text_format.h"
#include "wire_protocol.h"

namespace tarvik::cli {

enum class output_format { human, json, jsonl, csv };

// The longest test length: a server ends streams at DEFAULT_STREAM_LIMIT_MS unless its
// operator set another limit, and a test must end before the server's limit does, with
// room for a stream that runs a little past its length and is seen a round trip late.
inline constexpr int STREAM_LIMIT_MARGIN_MS = 5000;
inline constexpr int MAX_DURATION_MS = tarvik::DEFAULT_STREAM_LIMIT_MS - STREAM_LIMIT_MARGIN_MS;
// The texts name both in whole seconds.
static_assert(MAX_DURATION_MS % 1000 == 0 && tarvik::DEFAULT_STREAM_LIMIT_MS % 1000 == 0);

struct cli_options {
  target server;  // the first server; empty host with --local
  std::vector<target> servers;  // every server given, the first one included
  bool local = false;
  address_family family = address_family::any;
  throughput_unit unit = throughput_unit::automatic;
  int duration_ms = 10000;
  int ping_count = 10;
  std::vector<test_kind> tests;  // in the order they run
  int repeat = 1;
  output_format format = output_format::human;
  bool quiet = false;
  bool loaded_latency = true;  // false after --no-loaded-latency
  bool progress = true;        // false after --no-progress: no live view anywhere
  std::string plot_path;  // empty: no plot
  recording_options recording;  // --record, --history-file, --prometheus-textfile
};

// Parses argv into *options. Returns an exit status when the command has to end at once
// (after --help or --version: 0, after a usage error: exit_status::usage, with the message on
// stderr); nothing when the command goes on.
std::optional<int> parse_options(int argc, const char *const *argv, cli_options *options);

}  // namespace tarvik::cli

#endif
