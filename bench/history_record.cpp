// What recording a run costs the command: for each of --runs runs, the history file is
// opened (checked, made on first use), the run's row and JSON record are made and
// added in a transaction, and the file is closed again, as one `tarvik --record` does.
// Prints one JSON line with the times in ms.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "history/history_store.h"
#include "history/run_row.h"
#include "json_line.h"
#include "sample_stats.h"

namespace {

using namespace tarvik::cli;

// A full run as the command keeps it: every test passed, with probes under load.
run_result sample_run(int index) {
  run_result run;
  run.index = index;
  run.started = std::chrono::system_clock::now();
  run.finished = run.started + std::chrono::seconds(22);
  run.snapshot = R"({"phase":"complete","ping_ms":21.3,"jitter_ms":0.4})";
  const double figures[] = {21.3, 93.2, 18.7};
  for (test_kind kind : ALL_TESTS) {
    test_outcome &outcome = run.of(kind);
    outcome.ran = outcome.ok = true;
    outcome.value = figures[static_cast<std::size_t>(kind)];
    outcome.elapsed_ms = kind == test_kind::ping ? 300.0 : 10000.0;
  }
  run.of(test_kind::ping).jitter_ms = 0.4;
  run.loaded_latency = true;
  for (int i = 0; i < 10; ++i) run.idle_probes.push_back({100.0 * i, true, 10.5, 10.7, ""});
  for (test_kind kind : {test_kind::download, test_kind::upload}) {
    for (int i = 0; i < 60; ++i)
      run.of(kind).probes.push_back({150.0 * i, true, 11.0 + i % 5, 30.0 + i % 7, ""});
  }
  return run;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app("Times --record: open, add one run, close, per run.", "tarvik-bench-history-record");
  std::string path;
  int runs = 200;
  app.add_option("--file", path, "The history file (made when missing)")->required();
  app.add_option("--runs", runs, "How many runs to record")->check(CLI::Range(1, 100000));
  CLI11_PARSE(app, argc, argv);

  session_info info;
  info.host = "speed.example.net";
  info.port = 9000;
  info.tests = {test_kind::ping, test_kind::download, test_kind::upload};
  info.duration_ms = 10000;
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(runs));
  for (int i = 1; i <= runs; ++i) {
    run_result run = sample_run(i);
    auto start = std::chrono::steady_clock::now();
    {
      history_store store = history_store::open_for_append(path);
      store.append(run_row(info, run));
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  tarvik::bench::json_line line;
  line.add("runs", static_cast<std::int64_t>(runs))
      .add("median_ms", tarvik::bench::percentile(ms, 0.5))
      .add("p90_ms", tarvik::bench::percentile(ms, 0.9))
      .add("max_ms", ms.back());
  tarvik::bench::add_own_usage(line);
  line.print();
  return 0;
}
