// What the command was asked to do: every setting of a run with its default, the one
// place a default is written. The help texts state these defaults, the session and the
// history take their values from a parsed `settings`.
#ifndef TARVIK_CLI_RECORD_SETTINGS_H
#define TARVIK_CLI_RECORD_SETTINGS_H

#include <string>
#include <vector>

#include "record/run_record.h"
#include "record/target.h"
#include "record/text_format.h"

namespace tarvik::cli {

enum class output_format { human, json, jsonl, csv };

// Which addresses of a name the command uses (-4, -6).
enum class address_family { any, ipv4, ipv6 };

// The settings that keep a run's result beyond the run: --record (into the history
// file), --history-file and --prometheus-textfile.
struct recording_options {
  bool record = false;
  std::string history_file;  // empty: default_history_file()
  std::string textfile;      // empty: no Prometheus textfile
};

struct settings {
  target server;                // the first server; empty host with --local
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
  bool loaded_latency = true;   // false after --no-loaded-latency
  bool progress = true;         // false after --no-progress: no live view anywhere
  std::string plot_path;        // empty: no plot
  recording_options recording;  // --record, --history-file, --prometheus-textfile
};

}  // namespace tarvik::cli

#endif
