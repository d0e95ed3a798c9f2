// tarvik-compare-client: runs the library's own download and upload tests against
// several servers in turn, round after round, and prints per-server medians and the
// median of the per-round ratios against the last server (the reference). Rounds
// rotate the order of the servers, so that none is always measured first.
//
//   tarvik-compare-client --host 127.0.0.1 --port 9000 --name tarvik
//       --port 9001 --name blocking --rounds 7 --ms 1000
#include <tarvik.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Takes a copy because it sorts, which leaves the caller's results in round order. An even count
// averages the middle two: 1, 2, 4, 9 gives 3. Empty input gives 0.
double median(std::vector<double> values) {
  if (values.empty()) {
    return 0.0;
  }
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

// The library's download and upload functions share this signature, host, port and milliseconds in
// and Mbit/s out, so one loop can run both.
struct test_kind {
  const char *name;
  double (*run)(const char *, int, int);
};

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"Library download and upload against several servers, alternately.",
               "tarvik-compare-client"};
  std::string host = "127.0.0.1";
  std::vector<int> ports;
  std::vector<std::string> names;
  int rounds = 7;
  int ms = 1000;
  std::string tests = "download,upload";
  double cap_mbps = 0.0;
  app.add_option("--host", host)->capture_default_str();
  app.add_option("--port", ports, "One per server; the last is the reference")->required();
  app.add_option("--name", names, "A name per port, for the report");
  app.add_option("--rounds", rounds)->check(CLI::Range(1, 1000))->capture_default_str();
  app.add_option("--ms", ms, "Length of each test")
      ->check(CLI::Range(50, 600000))
      ->capture_default_str();
  app.add_option("--tests", tests, "download, upload or both")->capture_default_str();
  app.add_option("--cap-mbps", cap_mbps,
                 "The servers' rate cap: also print each median against it");
  CLI11_PARSE(app, argc, argv);
  while (names.size() < ports.size()) {
    names.push_back("port " + std::to_string(ports[names.size()]));
  }

  std::vector<test_kind> kinds;
  if (tests.find("download") != std::string::npos) {
    kinds.push_back({"download", tarvik_download});
  }
  if (tests.find("upload") != std::string::npos) {
    kinds.push_back({"upload", tarvik_upload});
  }
  const std::size_t n = ports.size();
  int failures = 0;
  for (const test_kind &kind : kinds) {
    // results[server][round]
    std::vector<std::vector<double>> results(
        n, std::vector<double>(static_cast<std::size_t>(rounds), 0.0));
    for (int r = 0; r < rounds; ++r) {
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t s = (k + static_cast<std::size_t>(r)) % n;
        tarvik_init();
        const double mbps = kind.run(host.c_str(), ports[s], ms);
        if (mbps < 0) {
          std::fprintf(stderr, "%s against %s failed: %s\n", kind.name, names[s].c_str(),
                       tarvik_last_error());
          ++failures;
        }
        results[s][static_cast<std::size_t>(r)] = mbps;
        std::printf("%s round %d %-16s %10.1f Mbit/s\n", kind.name, r + 1, names[s].c_str(), mbps);
        std::fflush(stdout);
      }
    }
    std::printf("\n%s, %d rounds of %d ms:\n", kind.name, rounds, ms);
    for (std::size_t s = 0; s < n; ++s) {
      std::vector<double> ratios;
      for (int r = 0; r < rounds; ++r) {
        const double reference = results[n - 1][static_cast<std::size_t>(r)];
        if (reference > 0) {
          ratios.push_back(results[s][static_cast<std::size_t>(r)] / reference);
        }
      }
      std::printf("  %-16s median %10.1f Mbit/s  min %10.1f  max %10.1f  ratio to %s (median of "
                  "rounds) %.3f",
                  names[s].c_str(), median(results[s]),
                  *std::min_element(results[s].begin(), results[s].end()),
                  *std::max_element(results[s].begin(), results[s].end()), names[n - 1].c_str(),
                  median(ratios));
      if (cap_mbps > 0) {
        std::printf("  median/cap %.4f", median(results[s]) / cap_mbps);
      }
      std::printf("\n");
    }
    std::printf("\n");
  }
  return failures == 0 ? 0 : 1;
}
