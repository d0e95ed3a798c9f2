// tarvik-bench-idle-connections: opens many connections to a server, sends nothing on
// them and holds them, so that the server's memory for idle connections can be read.
// Prints one line {"event":"holding",...} when all are open (the driver reads the
// server's memory then) and a last line with the counts when it lets them go.
//
//   tarvik-bench-idle-connections HOST PORT --count 10000 --hold-ms 2000 --sources 200
#include <poll.h>
#include <sys/socket.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_net.h"
#include "json_line.h"

namespace {

using tarvik::bench::monotonic_ns;
using tarvik::bench::unique_fd;

constexpr int HOLD_SLICE_MS = 50;

// Counts the connections that the server has closed or reset: readable or hung up while
// this side never asked for anything.
std::int64_t count_closed(std::vector<pollfd> &watch) {
  if (poll(watch.data(), watch.size(), 0) <= 0) return 0;
  std::int64_t closed = 0;
  for (auto &p : watch) {
    if (p.revents != 0) {
      ++closed;
      p.fd = -p.fd - 1;  // Look at it no more; poll skips negative descriptors.
    }
  }
  return closed;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"Opens and holds idle connections to a server."};
  std::string host;
  int port = 0;
  int count = 1;
  int hold_ms = 1000;
  int sources = 0;
  app.add_option("host", host, "server address")->required();
  app.add_option("port", port, "server port")->required()->check(CLI::Range(1, 65535));
  app.add_option("--count", count, "connections to open")
      ->capture_default_str()
      ->check(CLI::Range(1, 100000));
  app.add_option("--hold-ms", hold_ms, "how long to hold them once all are open")
      ->capture_default_str()
      ->check(CLI::Range(0, 600000));
  app.add_option("--sources", sources,
                 "spread them over this many loopback source addresses; 0: none")
      ->capture_default_str()
      ->check(CLI::Range(0, 60000));
  CLI11_PARSE(app, argc, argv);

  const auto server = tarvik::bench::resolve_server("tarvik-bench-idle-connections", host, port);
  if (!server) return 1;
  tarvik::bench::raise_descriptor_limit();

  std::vector<unique_fd> connections;
  connections.reserve(static_cast<std::size_t>(count));
  std::map<std::string, std::int64_t> errors;
  const std::int64_t open_start = monotonic_ns();
  for (int i = 0; i < count; ++i) {
    const std::string source = tarvik::bench::loopback_source(i, sources);
    unique_fd fd =
        tarvik::bench::connect_with_limit(*server, tarvik::bench::CONNECT_LIMIT_MS, source.c_str());
    if (!fd) {
      ++errors[tarvik::bench::failure_name("connect", errno)];
      continue;
    }
    connections.push_back(std::move(fd));
  }
  const double open_seconds = static_cast<double>(monotonic_ns() - open_start) / 1e9;

  std::vector<pollfd> watch;
  watch.reserve(connections.size());
  for (const auto &fd : connections) watch.push_back(pollfd{fd.get(), POLLIN | POLLRDHUP, 0});

  tarvik::bench::json_line holding;
  holding.add("event", std::string("holding"))
      .add("open", static_cast<std::int64_t>(connections.size()));
  holding.print();

  std::int64_t closed = 0;
  const std::int64_t hold_end = monotonic_ns() + static_cast<std::int64_t>(hold_ms) * 1'000'000;
  while (monotonic_ns() < hold_end) {
    closed += count_closed(watch);
    std::this_thread::sleep_for(std::chrono::milliseconds(HOLD_SLICE_MS));
  }
  closed += count_closed(watch);

  tarvik::bench::json_line line;
  line.add("event", std::string("done"))
      .add("result", static_cast<std::int64_t>(connections.size()))
      .add("open_seconds", open_seconds)
      .add("closed_by_server", closed)
      .add("errors", errors);
  tarvik::bench::add_own_usage(line);
  line.print();
  return connections.empty() ? 1 : 0;
}
