// tarvik-bench-library: one test through libtarvik, exactly as an application calls it,
// with the result and this process's own CPU time and peak memory as one JSON line.
//
//   tarvik-bench-library download|upload HOST PORT DURATION_MS
//   tarvik-bench-library ping HOST PORT PROBES
//   tarvik-bench-library run-all HOST PORT DURATION_MS
#include <tarvik.h>

#include <time.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

#include "json_line.h"

namespace {

double run_test(const std::string &mode, const char *host, int port, int amount) {
  if (mode == "download") return tarvik_download(host, port, amount);
  if (mode == "upload") return tarvik_upload(host, port, amount);
  if (mode == "ping") return tarvik_ping(host, port, amount);
  return tarvik_run_all(host, port, amount) == 0 ? 0.0 : -1.0;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"Runs one tarvik test through the library and prints its figures as JSON."};
  std::string mode;
  std::string host;
  int port = 0;
  int amount = 0;
  app.add_option("mode", mode, "download, upload, ping or run-all")
      ->required()
      ->check(CLI::IsMember({"download", "upload", "ping", "run-all"}));
  app.add_option("host", host, "server address")->required();
  app.add_option("port", port, "server port")->required()->check(CLI::Range(1, 65535));
  app.add_option("amount", amount,
                 "milliseconds for a throughput test or a full run, probes for ping")
      ->required()
      ->check(CLI::Range(1, 600000));
  CLI11_PARSE(app, argc, argv);

  tarvik_init();
  const double result = run_test(mode, host.c_str(), port, amount);
  // The moment the call returned, on the clock that every process of the machine shares
  // (Python's time.monotonic() reads it too), so that the server's side can be timed
  // against it: what the server still receives after it.
  timespec returned{};
  clock_gettime(CLOCK_MONOTONIC, &returned);

  tarvik::bench::json_line line;
  line.add("mode", mode).add("ok", static_cast<std::int64_t>(result >= 0.0 ? 1 : 0));
  line.add("result", result).add("error", std::string(result >= 0.0 ? "" : tarvik_last_error()));
  line.add("returned_at_s",
           static_cast<double>(returned.tv_sec) + static_cast<double>(returned.tv_nsec) / 1e9);
  line.add_raw_text("snapshot", tarvik_result_json());
  tarvik::bench::add_own_usage(line);
  line.print();
  tarvik_cleanup();
  return result >= 0.0 ? 0 : 1;
}
