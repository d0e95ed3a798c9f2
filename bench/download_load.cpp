// tarvik-bench-download-load: N downloads at once from one server, received by a few
// threads with epoll. After a warm-up that lets every stream get going, it counts what
// each stream receives in a common window and reports the total and how evenly the
// streams shared it.
//
//   tarvik-bench-download-load HOST PORT --streams 100 --duration-ms 3000
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_net.h"
#include "json_line.h"
#include "wire_protocol.h"
#include "sample_stats.h"

namespace {

using tarvik::bench::monotonic_ns;
using tarvik::bench::unique_fd;

constexpr int RECEIVE_BYTES = 65536;
constexpr int WAIT_SLICE_MS = 10;

struct stream {
  unique_fd fd;
  std::uint64_t bytes = 0;         // Everything received so far.
  std::uint64_t window_start = 0;  // bytes when the window opened.
  std::uint64_t window_end = 0;    // bytes when it closed.
  bool ended = false;              // The server closed or reset it.
};

struct window {
  std::int64_t open_ns;
  std::int64_t close_ns;
};

// Receives on a share of the streams until the window closes. Each wake-up reads once
// from every ready stream, so that no stream can starve the others.
// With `spin`, the thread never sleeps in epoll_wait: it asks again at once, as a
// receiver kept busy by its streams does.
void receive_share(std::vector<stream> *streams, std::size_t first, std::size_t step, window w,
                   std::size_t read_bytes, bool spin) {
  unique_fd epoll(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return;
  for (std::size_t i = first; i < streams->size(); i += step) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = i;
    epoll_ctl(epoll.get(), EPOLL_CTL_ADD, (*streams)[i].fd.get(), &event);
  }
  std::vector<unsigned char> scratch(read_bytes);
  epoll_event ready[256];
  bool opened = false;
  for (;;) {
    const std::int64_t now = monotonic_ns();
    if (!opened && now >= w.open_ns) {
      for (std::size_t i = first; i < streams->size(); i += step)
        (*streams)[i].window_start = (*streams)[i].bytes;
      opened = true;
    }
    if (now >= w.close_ns) break;
    const int count = epoll_wait(epoll.get(), ready, 256, spin ? 0 : WAIT_SLICE_MS);
    for (int k = 0; k < count; ++k) {
      stream &s = (*streams)[ready[k].data.u64];
      const ssize_t n = recv(s.fd.get(), scratch.data(), scratch.size(), 0);
      if (n > 0) {
        s.bytes += static_cast<std::uint64_t>(n);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        s.ended = true;
        epoll_ctl(epoll.get(), EPOLL_CTL_DEL, s.fd.get(), nullptr);
      }
    }
  }
  for (std::size_t i = first; i < streams->size(); i += step)
    (*streams)[i].window_end = (*streams)[i].bytes;
}

// Jain's fairness index: 1 when every stream got the same, 1/n when one got everything.
double fairness_index(const std::vector<double> &rates) {
  double sum = 0.0;
  double sum_squares = 0.0;
  for (const double r : rates) {
    sum += r;
    sum_squares += r * r;
  }
  return sum_squares > 0 ? sum * sum / (static_cast<double>(rates.size()) * sum_squares) : 0.0;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"Many downloads at once from one server; the total and how evenly it is shared."};
  std::string host;
  int port = 0;
  int streams_wanted = 1;
  int duration_ms = 1000;
  int warmup_ms = 500;
  int threads_wanted = 0;
  int sources = 0;
  int buffer_bytes = tarvik::bench::SOCKET_BUFFER_BYTES;
  int read_bytes = RECEIVE_BYTES;
  bool spin = false;
  app.add_option("host", host, "server address")->required();
  app.add_option("port", port, "server port")->required()->check(CLI::Range(1, 65535));
  app.add_option("--streams", streams_wanted, "concurrent downloads")
      ->capture_default_str()
      ->check(CLI::Range(1, 20000));
  app.add_option("--duration-ms", duration_ms, "length of the counted window")
      ->capture_default_str()
      ->check(CLI::Range(1, 600000));
  app.add_option("--warmup-ms", warmup_ms, "time before the window opens")
      ->capture_default_str()
      ->check(CLI::Range(0, 60000));
  app.add_option("--threads", threads_wanted, "receiving threads; 0: min(streams, 8)")
      ->capture_default_str()
      ->check(CLI::Range(0, 64));
  app.add_option("--sources", sources,
                 "spread the streams over this many loopback source addresses; 0: none")
      ->capture_default_str()
      ->check(CLI::Range(0, 60000));
  app.add_option("--buffer", buffer_bytes,
                 "socket buffer size asked for; 0 leaves the kernel's autotuning")
      ->capture_default_str()
      ->check(CLI::Range(0, 1 << 28));
  app.add_option("--read-bytes", read_bytes, "bytes asked of each recv() call")
      ->capture_default_str()
      ->check(CLI::Range(1, 1 << 24));
  app.add_flag("--spin", spin,
               "never sleep waiting for data: on loopback a sleeping receiver's wake-ups run on "
               "the sender's CPUs");
  CLI11_PARSE(app, argc, argv);

  std::string error;
  const auto server = tarvik::bench::resolve_endpoint(host, port, &error);
  if (!server) {
    std::fprintf(stderr, "tarvik-bench-download-load: %s\n", error.c_str());
    return 1;
  }
  tarvik::bench::raise_descriptor_limit();

  std::vector<stream> streams;
  streams.reserve(static_cast<std::size_t>(streams_wanted));
  std::map<std::string, std::int64_t> errors;
  const unsigned char request = tarvik::REQUEST_DOWNLOAD;
  for (int i = 0; i < streams_wanted; ++i) {
    const std::string source = tarvik::bench::loopback_source(i, sources);
    unique_fd fd =
        tarvik::bench::connect_with_limit(*server, tarvik::bench::CONNECT_LIMIT_MS, source.c_str());
    if (!fd) {
      ++errors[tarvik::bench::failure_name("connect", errno)];
      continue;
    }
    tarvik::bench::tune_like_library(fd.get(), buffer_bytes);
    if (!tarvik::bench::send_all(fd.get(), &request, 1)) {
      ++errors[tarvik::bench::failure_name("request", errno)];
      continue;
    }
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    streams.push_back(stream{std::move(fd)});
  }

  const std::size_t thread_count = std::min<std::size_t>(
      streams.size(), threads_wanted > 0 ? static_cast<std::size_t>(threads_wanted) : 8);
  const std::int64_t open_ns = monotonic_ns() + static_cast<std::int64_t>(warmup_ms) * 1'000'000;
  const window w{open_ns, open_ns + static_cast<std::int64_t>(duration_ms) * 1'000'000};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < thread_count; ++t)
    threads.emplace_back(receive_share, &streams, t, thread_count, w,
                         static_cast<std::size_t>(read_bytes), spin);
  for (auto &thread : threads) thread.join();
  for (auto &s : streams) shutdown(s.fd.get(), SHUT_RDWR);

  const double seconds = static_cast<double>(w.close_ns - w.open_ns) / 1e9;
  std::vector<double> rates_mbps;
  double total_bytes = 0.0;
  std::int64_t ended = 0;
  for (const auto &s : streams) {
    const auto bytes = static_cast<double>(s.window_end - s.window_start);
    total_bytes += bytes;
    rates_mbps.push_back(bytes * 8.0 / 1e6 / seconds);
    if (s.ended) ++ended;
  }
  std::sort(rates_mbps.begin(), rates_mbps.end());

  tarvik::bench::json_line line;
  line.add("streams", static_cast<std::int64_t>(streams_wanted))
      .add("connected", static_cast<std::int64_t>(streams.size()))
      .add("ended_early", ended)
      .add("seconds", seconds)
      .add("result", total_bytes * 8.0 / 1e9 / seconds)
      .add("stream_min_mbps", rates_mbps.empty() ? 0.0 : rates_mbps.front())
      .add("stream_p50_mbps", tarvik::bench::percentile(rates_mbps, 0.50))
      .add("stream_max_mbps", rates_mbps.empty() ? 0.0 : rates_mbps.back())
      .add("fairness", fairness_index(rates_mbps))
      .add("errors", errors);
  tarvik::bench::add_own_usage(line);
  line.print();
  return streams.empty() ? 1 : 0;
}
