// tarvik-bench-minimal-probe: the latency probe exchange in the smallest loop that does
// it: connect, send the 9-byte request, read the 8-byte reply, close. Its mean is the
// floor of the protocol on this machine, against which the library's probe is set.
//
//   tarvik-bench-minimal-probe HOST PORT PROBES
#include <sys/socket.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_net.h"
#include "json_line.h"
#include "wire_protocol.h"
#include "sample_stats.h"

namespace {

// The library waits 2 s for a reply; the same limit keeps this loop bounded.
constexpr int PROBE_LIMIT_MS = tarvik::bench::PROBE_REPLY_LIMIT_S * 1000;

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"The latency probe exchange in the smallest loop that does it."};
  std::string host;
  int port = 0;
  int probes = 0;
  app.add_option("host", host, "server address")->required();
  app.add_option("port", port, "server port")->required()->check(CLI::Range(1, 65535));
  app.add_option("probes", probes, "number of probes")->required()->check(CLI::Range(1, 100000));
  CLI11_PARSE(app, argc, argv);

  const auto server = tarvik::bench::resolve_server("tarvik-bench-minimal-probe", host, port);
  if (!server) return 1;

  std::vector<double> times_ms;
  times_ms.reserve(static_cast<std::size_t>(probes));
  for (int i = 0; i < probes; ++i) {
    const std::int64_t t0 = tarvik::bench::monotonic_ns();
    tarvik::bench::unique_fd fd =
        tarvik::bench::connect_with_limit(*server, PROBE_LIMIT_MS, nullptr);
    if (!fd || !tarvik::bench::exchange_probe(fd.get())) {
      std::fprintf(stderr, "tarvik-bench-minimal-probe: probe %d failed: %s\n", i + 1,
                   std::strerror(errno));
      return 1;
    }
    const std::int64_t t1 = tarvik::bench::monotonic_ns();
    shutdown(fd.get(), SHUT_RDWR);
    times_ms.push_back(static_cast<double>(t1 - t0) / 1e6);
  }

  double sum_ms = 0.0;
  for (const double t : times_ms) sum_ms += t;
  std::sort(times_ms.begin(), times_ms.end());
  tarvik::bench::json_line line;
  line.add("probes", static_cast<std::int64_t>(probes))
      .add("result", sum_ms / probes)
      .add("p50_ms", tarvik::bench::percentile(times_ms, 0.50))
      .add("p99_ms", tarvik::bench::percentile(times_ms, 0.99));
  tarvik::bench::add_own_usage(line);
  line.print();
  return 0;
}
