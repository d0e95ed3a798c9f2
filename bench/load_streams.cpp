#include "load_streams.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "json_line.h"
#include "sample_stats.h"

namespace tarvik::bench {

void add_load_options(CLI::App &app, load_options &options, const std::string &streams_are,
                      const std::string &threads_are) {
  app.add_option("host", options.host, "server address")->required();
  app.add_option("port", options.port, "server port")->required()->check(CLI::Range(1, 65535));
  app.add_option("--streams", options.streams, streams_are)
      ->capture_default_str()
      ->check(CLI::Range(1, 20000));
  app.add_option("--duration-ms", options.duration_ms, "length of the counted window")
      ->capture_default_str()
      ->check(CLI::Range(1, 600000));
  app.add_option("--warmup-ms", options.warmup_ms, "time before the window opens")
      ->capture_default_str()
      ->check(CLI::Range(0, 60000));
  app.add_option("--threads", options.threads, threads_are + "; 0: min(streams, 8)")
      ->capture_default_str()
      ->check(CLI::Range(0, 64));
}

std::vector<load_stream> open_load_streams(const endpoint &server, int count, unsigned char request,
                                           int sources, int buffer_bytes,
                                           std::map<std::string, std::int64_t> &errors) {
  std::vector<load_stream> streams;
  streams.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::string source = loopback_source(i, sources);
    unique_fd fd = connect_with_limit(server, CONNECT_LIMIT_MS, source.c_str());
    if (!fd) {
      ++errors[failure_name("connect", errno)];
      continue;
    }
    tune_like_library(fd.get(), buffer_bytes);
    if (!send_all(fd.get(), &request, 1)) {
      ++errors[failure_name("request", errno)];
      continue;
    }
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    streams.push_back(load_stream{std::move(fd)});
  }
  return streams;
}

load_window run_shares(std::vector<load_stream> &streams, const load_options &options,
                       const load_share &share) {
  const std::size_t thread_count = std::min<std::size_t>(
      streams.size(), options.threads > 0 ? static_cast<std::size_t>(options.threads) : 8);
  const std::int64_t open_ns =
      monotonic_ns() + static_cast<std::int64_t>(options.warmup_ms) * 1'000'000;
  const load_window w{open_ns,
                      open_ns + static_cast<std::int64_t>(options.duration_ms) * 1'000'000};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < thread_count; ++t) threads.emplace_back(share, t, thread_count, w);
  for (auto &thread : threads) thread.join();
  for (auto &s : streams) shutdown(s.fd.get(), SHUT_RDWR);
  return w;
}

int report_load(int streams_wanted, const std::vector<load_stream> &streams, load_window w,
                const std::map<std::string, std::int64_t> &errors) {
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

  json_line line;
  line.add("streams", static_cast<std::int64_t>(streams_wanted))
      .add("connected", static_cast<std::int64_t>(streams.size()))
      .add("ended_early", ended)
      .add("seconds", seconds)
      .add("result", total_bytes * 8.0 / 1e9 / seconds)
      .add("stream_min_mbps", rates_mbps.empty() ? 0.0 : rates_mbps.front())
      .add("stream_p50_mbps", percentile(rates_mbps, 0.50))
      .add("stream_max_mbps", rates_mbps.empty() ? 0.0 : rates_mbps.back())
      .add("fairness", jain_fairness(rates_mbps))
      .add("errors", errors);
  add_own_usage(line);
  line.print();
  return streams.empty() ? 1 : 0;
}

}  // namespace tarvik::bench
