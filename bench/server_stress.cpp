// Load that a stranger can put on a server, and what a well-behaved client sees
// meanwhile: its probe times while one client blasts bytes after its probe reply, or
// while N downloads are read flat out; or the host's TCP memory while N downloads are
// never read. Every run is bounded in time, closes everything it opened and prints one
// line of results.
//
//   tarvik-bench-server-stress blast   --port P [--probes N]
//   tarvik-bench-server-stress streams --port P --count N [--probes N]
//   tarvik-bench-server-stress stalled --port P --count N [--sources K] [--hold-ms MS]
//   tarvik-bench-server-stress silent  --port P --count N [--sources K] [--probes N] [--request U|D]
//   tarvik-bench-server-stress late    --port P [--late-ms MS]
//   tarvik-bench-server-stress flood   --port P --count N [--sources K] [--hold-ms MS]
//   tarvik-bench-server-stress spread  --port P --count N [--renew-ms MS] [--hold-ms MS]
//   tarvik-bench-server-stress hold    --port P --count N [--sources K] [--hold-ms MS]
//   tarvik-bench-server-stress outage  --host A --port P --count N --link DEV
//   tarvik-bench-server-stress trickle --port METRICS_PORT
//
// stalled also times an honest download and probes beside the downloads that are
// never read (and the same download before them); silent holds N connections that
// never send a request and come back at once when closed, and counts the honest
// probes answered meanwhile; late times how long the server keeps a probe that sends
// its request after late-ms and never closes; flood holds N downloads from K
// addresses that are never read and come back at once whenever they are refused or
// reset, and counts the honest downloads served beside them; hold is that flood alone
// (4 KiB receive buffers), for a measurement made from elsewhere, such as outage: N
// honest downloads through a 3 s outage of their own link (run where the link's end
// is, as root); trickle holds the metrics listener with clients that send a byte a
// second and scrapes it from a third address.
#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_net.h"
#include "quiet_command.h"
#include "sample_stats.h"

namespace tarvik::bench {
namespace {

constexpr int LIMIT_MS = 2000;
constexpr std::int64_t RUN_LIMIT_NS = 60'000'000'000;  // no run of this tool lasts longer

struct probe_times {
  std::vector<double> ms;
  int failures = 0;
  int unconnected = 0;  // of the failures: no connection within LIMIT_MS
  int timed_out = 0;    // connected, no reply within LIMIT_MS; the rest were closed
};

probe_times probe_series(const endpoint &server, int count) {
  probe_times out;
  for (int i = 0; i < count; ++i) {
    const std::int64_t start = monotonic_ns();
    unique_fd fd = connect_with_limit(server, LIMIT_MS, "127.0.0.1");
    if (fd && exchange_probe(fd.get())) {
      out.ms.push_back(static_cast<double>(monotonic_ns() - start) / 1e6);
      continue;
    }
    ++out.failures;
    if (!fd) {
      ++out.unconnected;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ++out.timed_out;
    }
  }
  std::sort(out.ms.begin(), out.ms.end());
  return out;
}

void print_probes(const char *mode, int load, const probe_times &t) {
  std::printf("{\"mode\":\"%s\",\"load\":%d,\"probes\":%zu,\"failures\":%d,\"p50_ms\":%.3f,"
              "\"p99_ms\":%.3f,\"max_ms\":%.3f}\n",
              mode, load, t.ms.size(), t.failures, percentile(t.ms, 0.50), percentile(t.ms, 0.99),
              t.ms.empty() ? 0.0 : t.ms.back());
}

// One probe client that, after its reply, sends 512-byte blocks for as long as the
// server takes them.
int blast(const endpoint &server, int probes) {
  unique_fd fd = connect_with_limit(server, LIMIT_MS, "127.0.0.2");
  if (!fd || !exchange_probe(fd.get())) {
    std::fprintf(stderr, "the blasting client could not probe\n");
    return 1;
  }
  std::atomic<bool> stop{false};
  std::atomic<long> sent_bytes{0};
  std::thread blaster([&] {
    const std::vector<unsigned char> block(512, 'x');
    const std::int64_t until = monotonic_ns() + RUN_LIMIT_NS;
    while (!stop && monotonic_ns() < until) {
      const ssize_t n = ::send(fd.get(), block.data(), block.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        if (errno == EAGAIN || errno == EINTR) continue;  // the send limit ran out
        return;
      }
      sent_bytes += n;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const probe_times t = probe_series(server, probes);
  stop = true;
  blaster.join();
  print_probes("blast", 1, t);
  std::fprintf(stderr, "the blasting client sent %ld bytes after its reply\n", sent_bytes.load());
  return 0;
}

// `count` downloads read as fast as four threads can.
int streams(const endpoint &server, int count, int probes) {
  std::vector<unique_fd> fds;
  for (int i = 0; i < count; ++i) {
    unique_fd fd = connect_with_limit(server, LIMIT_MS, "127.0.0.3");
    const char request = 'D';
    if (!fd || !send_all(fd.get(), &request, 1)) {
      std::fprintf(stderr, "download %d could not start\n", i);
      return 1;
    }
    fds.push_back(std::move(fd));
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  constexpr int READERS = 4;
  for (int r = 0; r < READERS; ++r) {
    readers.emplace_back([&, r] {
      std::vector<pollfd> watch;
      for (std::size_t i = static_cast<std::size_t>(r); i < fds.size(); i += READERS) {
        watch.push_back({fds[i].get(), POLLIN, 0});
      }
      std::vector<unsigned char> sink(1 << 18);
      const std::int64_t until = monotonic_ns() + RUN_LIMIT_NS;
      while (!stop && monotonic_ns() < until) {
        if (::poll(watch.data(), watch.size(), 10) <= 0) continue;
        for (const pollfd &w : watch) {
          if ((w.revents & POLLIN) != 0) (void)::recv(w.fd, sink.data(), sink.size(), MSG_DONTWAIT);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const probe_times t = probe_series(server, probes);
  stop = true;
  for (std::thread &r : readers) r.join();
  print_probes("streams", count, t);
  return 0;
}

// Bytes per second of one download read flat out for `ms`.
double download_rate(const endpoint &server, int ms) {
  unique_fd fd = connect_with_limit(server, LIMIT_MS, "127.0.0.1");
  const char request = 'D';
  if (!fd || !send_all(fd.get(), &request, 1)) return 0.0;
  set_io_limits(fd.get(), LIMIT_MS);
  std::vector<char> buffer(1 << 20);
  std::uint64_t got = 0;
  const std::int64_t start = monotonic_ns();
  const std::int64_t until = start + static_cast<std::int64_t>(ms) * 1'000'000;
  while (monotonic_ns() < until) {
    const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  const double seconds = static_cast<double>(monotonic_ns() - start) / 1e9;
  const linger abort_on_close{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  return seconds > 0 ? static_cast<double>(got) / seconds : 0.0;
}

// The host's TCP memory in pages, as /proc/net/sockstat reports it.
// tcp_mem's first figure, in pages.
long tcp_mem_low_pages() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_mem");
  long low = -1;
  in >> low;
  return low;
}

long tcp_memory_pages() {
  std::ifstream in("/proc/net/sockstat");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("TCP:", 0) != 0) continue;
    const std::size_t at = line.find(" mem ");
    if (at != std::string::npos) return std::atol(line.c_str() + at + 5);
  }
  return -1;
}

// `count` downloads from `sources` loopback addresses that are never read; the TCP
// memory is sampled every 100 ms for hold_ms, then everything is closed with a reset.
int stalled(const endpoint &server, int count, int sources, int hold_ms) {
  const double quiet_rate = download_rate(server, 2000);
  const long before = tcp_memory_pages();
  std::vector<unique_fd> fds;
  for (int i = 0; i < count; ++i) {
    const std::string source = "127.0.1." + std::to_string(1 + i % sources);
    unique_fd fd = connect_with_limit(server, LIMIT_MS, source.c_str());
    const char request = 'D';
    if (fd && send_all(fd.get(), &request, 1)) fds.push_back(std::move(fd));
  }
  std::atomic<long> most{before};
  std::atomic<long> at_end{before};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    const std::int64_t until = monotonic_ns() + static_cast<std::int64_t>(hold_ms) * 1'000'000;
    while (monotonic_ns() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      at_end = tcp_memory_pages();
      most = std::max(most.load(), at_end.load());
    }
    done = true;
  });
  // Beside them, once they are all in place and have filled what they are given (a
  // second or two): an honest download and honest probes, while the memory is sampled.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(3000, hold_ms / 2)));
  const double rate = download_rate(server, 2000);
  const probe_times t = probe_series(server, 500);
  sampler.join();
  // Count the streams the server still holds: those not ended by its reset.
  int open = 0;
  for (unique_fd &fd : fds) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd.get(), IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
        info.tcpi_state == TCP_ESTABLISHED) {
      ++open;
    }
    const linger abort_on_close{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  }
  fds.clear();
  const long page_kib = sysconf(_SC_PAGESIZE) / 1024;
  std::printf("{\"mode\":\"stalled\",\"load\":%d,\"hold_ms\":%d,\"tcp_mem_before_mib\":%.1f,"
              "\"tcp_mem_most_mib\":%.1f,\"tcp_mem_at_end_mib\":%.1f,\"tcp_mem_low_mib\":%.1f,"
              "\"still_open\":%d,\"quiet_download_gbps\":%.2f,\"download_gbps\":%.2f,"
              "\"probes\":%zu,\"failures\":%d,\"p99_ms\":%.3f}\n",
              count, hold_ms, static_cast<double>(before * page_kib) / 1024.0,
              static_cast<double>(most.load() * page_kib) / 1024.0,
              static_cast<double>(at_end.load() * page_kib) / 1024.0,
              static_cast<double>(tcp_mem_low_pages() * page_kib) / 1024.0, open,
              quiet_rate * 8 / 1e9, rate * 8 / 1e9, t.ms.size(), t.failures,
              percentile(t.ms, 0.99));
  return 0;
}

// Clients that come back at once: `count` connections from `prefix`1 to `prefix`K
// (K = sources), on a few threads, each sending `request` first (nothing when empty)
// and never reading, and each made again as soon as the server ends it (shown as the
// end of its stream, a hang-up or an error), until the object goes. Every socket is
// reset on the way out, so that none lingers.
class returning_clients {
 public:
  // With sources 0, each client has an address of its own (127.5.x.y); with renew_ms,
  // each is also reset and made again that often; with receive_buffer, each asks for
  // that receive buffer before it connects.
  returning_clients(const endpoint &server, int count, int sources, const std::string &prefix,
                    std::string request, int renew_ms = 0, int receive_buffer = 0)
      : count_(count),
        request_(std::move(request)),
        renew_ns_(std::int64_t{renew_ms} * 1'000'000),
        receive_buffer_(receive_buffer) {
    for (int th = 0; th < THREADS; ++th) {
      std::vector<std::string> from;
      for (int i = th; i < count; i += THREADS) {
        from.push_back(sources > 0 ? prefix + std::to_string(1 + i % sources)
                                   : "127.5." + std::to_string(i / 250) + "." +
                                         std::to_string(1 + i % 250));
      }
      threads_.emplace_back([this, &server, from] { hold(server, from); });
    }
  }
  ~returning_clients() {
    stop_ = true;
    for (std::thread &t : threads_) t.join();
  }
  returning_clients(const returning_clients &) = delete;
  returning_clients &operator=(const returning_clients &) = delete;

  // Connections made again since the first of each.
  long reconnects() const { return std::max(0L, opened_.load() - count_); }

 private:
  static constexpr int THREADS = 4;

  static void reset_and_close(unique_fd &fd) {
    const linger abort_on_close{1, 0};
    if (fd) ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    fd.reset();
  }

  unique_fd open(const endpoint &server, const std::string &from) const {
    if (receive_buffer_ <= 0) return connect_with_limit(server, LIMIT_MS, from.c_str());
    // Its own socket, for a receive buffer set before the handshake fixes the window.
    unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto local = source_address(from.c_str());
    if (!fd || !local || !bind_source(fd.get(), *local)) return unique_fd();
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer_, sizeof receive_buffer_);
    set_io_limits(fd.get(), LIMIT_MS);  // SO_SNDTIMEO bounds the connect too
    if (::connect(fd.get(), server.get(), server.length) != 0) {
      return unique_fd();
    }
    return fd;
  }

  void hold(const endpoint &server, const std::vector<std::string> &from) {
    std::vector<unique_fd> fds(from.size());
    std::vector<std::int64_t> opened_at(fds.size(), 0);
    std::vector<pollfd> polls(fds.size());
    const std::int64_t until = monotonic_ns() + RUN_LIMIT_NS;
    while (!stop_ && monotonic_ns() < until) {
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] && renew_ns_ > 0 && monotonic_ns() - opened_at[i] >= renew_ns_)
          reset_and_close(fds[i]);
        if (!fds[i]) {
          fds[i] = open(server, from[i]);
          opened_at[i] = monotonic_ns();
          if (fds[i] && !request_.empty() &&
              !send_all(fds[i].get(), request_.data(), request_.size())) {
            fds[i].reset();
          }
          ++opened_;
        }
        polls[i] = {fds[i] ? fds[i].get() : -1, POLLRDHUP, 0};
      }
      ::poll(polls.data(), polls.size(), 20);
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if ((polls[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) reset_and_close(fds[i]);
      }
    }
    for (unique_fd &fd : fds) reset_and_close(fd);
  }

  const long count_;
  const std::string request_;
  const std::int64_t renew_ns_;
  const int receive_buffer_;
  std::atomic<bool> stop_{false};
  std::atomic<long> opened_{0};
  std::vector<std::thread> threads_;
};

// `count` connections from `sources` loopback addresses (127.0.2.x) that never send a
// request and connect again at once when the server closes them, while honest probes
// are timed; each probe that fails is counted.
int silent(const endpoint &server, int count, int sources, int probes, const std::string &request) {
  long reconnects = 0;
  probe_times t;
  {
    // Uploads that send nothing after their request byte, and downloads never read,
    // hold small receive buffers.
    const returning_clients holders(server, count, sources, "127.0.2.", request, 0,
                                    request.empty() ? 0 : 4096);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the cap is held
    t = probe_series(server, probes);
    reconnects = holders.reconnects();
  }
  std::printf("{\"mode\":\"silent\",\"holders\":\"%s\",\"load\":%d,\"probes\":%d,\"answered\":%zu,"
              "\"failures\":%d,"
              "\"unconnected\":%d,\"timed_out\":%d,"
              "\"answered_share\":%.4f,\"p50_ms\":%.3f,\"p99_ms\":%.3f,\"reconnects\":%ld}\n",
              request.empty()  ? "silent"
              : request == "U" ? "uploads"
                               : "downloads",
              count, probes, t.ms.size(), t.failures, t.unconnected, t.timed_out,
              static_cast<double>(t.ms.size()) / probes, percentile(t.ms, 0.50),
              percentile(t.ms, 0.99), reconnects);
  return 0;
}

// `count` downloads from `sources` loopback addresses (127.0.4.x) that are never read
// and that connect again at once when the server refuses or resets them, for hold_ms;
// once they have filled the budget and have been in place for half of that, HONEST
// downloads one after the other, each read flat out for a second.
int flood(const endpoint &server, int count, int sources, int hold_ms) {
  constexpr int HONEST = 5;
  const double quiet_rate = download_rate(server, 1000);
  int served = 0;
  double rate_sum = 0.0;
  long reconnects_beside = 0;
  {
    const returning_clients flood(server, count, sources, "127.0.4.", "D");
    std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms / 2));
    const long reconnects_before = flood.reconnects();
    for (int i = 0; i < HONEST; ++i) {
      const double rate = download_rate(server, 1000);
      served += rate > 0.0 ? 1 : 0;
      rate_sum += rate;
    }
    reconnects_beside = flood.reconnects() - reconnects_before;
  }
  std::printf(
      "{\"mode\":\"flood\",\"load\":%d,\"sources\":%d,\"quiet_download_gbps\":%.2f,"
      "\"honest\":%d,\"served\":%d,\"download_gbps\":%.2f,\"flood_reconnects_beside\":%ld}\n",
      count, sources, quiet_rate * 8 / 1e9, HONEST, served,
      served > 0 ? rate_sum / served * 8 / 1e9 : 0.0, reconnects_beside);
  return 0;
}

// `count` never-read downloads from `sources` addresses (0: each from an address of its
// own), with a receive
// buffer of 4 KiB, made again at once when the server ends one and, with renew_ms,
// reset and made again that often; beside them honest downloads, one at once, one a
// second later and then one a second, each read flat out for a second, until
// hold_ms: how many were refused, their rate against a quiet one, and the host's TCP
// memory at its most against tcp_mem's first figure.
int spread(const endpoint &server, int count, int sources, int renew_ms, int hold_ms) {
  const double quiet_rate = download_rate(server, 1000);
  int honest = 0;
  int served = 0;
  double rate_sum = 0.0;
  std::atomic<long> most{tcp_memory_pages()};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    const std::int64_t until = monotonic_ns() + RUN_LIMIT_NS;
    while (!done && monotonic_ns() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      most = std::max(most.load(), tcp_memory_pages());
    }
  });
  {
    const returning_clients flood(server, count, sources, "127.0.4.", "D", renew_ms, 4096);
    const std::int64_t start = monotonic_ns();
    const std::int64_t until = start + std::int64_t{hold_ms} * 1'000'000;
    for (int i = 0; monotonic_ns() < until; ++i) {
      const std::int64_t wait_ns = start + std::int64_t{i} * 1'000'000'000 - monotonic_ns();
      if (wait_ns > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait_ns));
      const double rate = download_rate(server, 1000);
      ++honest;
      served += rate > 0.0 ? 1 : 0;
      rate_sum += rate;
    }
  }
  done = true;
  sampler.join();
  const long page_kib = sysconf(_SC_PAGESIZE) / 1024;
  std::printf("{\"mode\":\"spread\",\"load\":%d,\"sources\":%d,\"renew_ms\":%d,\"quiet_download_"
              "gbps\":%.2f,"
              "\"honest\":%d,\"refused\":%d,\"download_gbps\":%.2f,\"tcp_mem_most_mib\":%.1f,"
              "\"tcp_mem_low_mib\":%.1f}\n",
              count, sources, renew_ms, quiet_rate * 8 / 1e9, honest, honest - served,
              served > 0 ? rate_sum / served * 8 / 1e9 : 0.0,
              static_cast<double>(most.load() * page_kib) / 1024.0,
              static_cast<double>(tcp_mem_low_pages() * page_kib) / 1024.0);
  return 0;
}

// `count` never-read downloads (4 KiB receive buffers) from `sources` addresses
// 127.0.4.x (0: each from an address of its own) that come back at once when ended,
// held for hold_ms and nothing else: the load beside a measurement made elsewhere.
int hold(const endpoint &server, int count, int sources, int hold_ms) {
  long reconnects = 0;
  {
    const returning_clients holders(server, count, sources, "127.0.4.", "D", 0, 4096);
    std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
    reconnects = holders.reconnects();
  }
  std::printf("{\"mode\":\"hold\",\"load\":%d,\"sources\":%d,\"hold_ms\":%d,\"reconnects\":%ld}\n",
              count, sources, hold_ms, reconnects);
  return 0;
}

// `count` honest downloads at once, read flat out, through an outage of their own
// link: `link` is taken down at DOWN_S and brought up at UP_S (ip link set), and the
// downloads are read until END_S. Each ends kept (still streaming at the end), reset,
// closed, or hung (no byte for PATIENCE_S: a client's recv would wait for its own
// time-out); with its rate before the outage and after the link came back.
int outage(const endpoint &server, int count, const std::string &link) {
  constexpr std::int64_t S = 1'000'000'000;
  constexpr std::int64_t DOWN_S = 3;
  constexpr std::int64_t UP_S = 6;
  constexpr std::int64_t END_S = 16;
  constexpr std::int64_t PATIENCE_S = 5;
  struct download {
    std::thread reader;
    const char *end = "unconnected";
    double end_s = 0.0;
    std::uint64_t before_bytes = 0;  // from 0.5 s to DOWN_S
    std::uint64_t after_bytes = 0;   // from the first byte after UP_S to the end
    double first_after_s = -1.0;     // the first byte after the link came back
    double after_span_s = 0.0;
  };
  std::vector<download> downloads(static_cast<std::size_t>(count));
  const std::int64_t start = monotonic_ns();
  for (download &d : downloads) {
    d.reader = std::thread([&d, &server, start] {
      unique_fd fd = connect_with_limit(server, LIMIT_MS, "");
      const char request = 'D';
      if (!fd || !send_all(fd.get(), &request, 1)) return;
      std::vector<char> buffer(1 << 20);
      std::int64_t last_byte = monotonic_ns();
      d.end = "kept";
      for (;;) {
        const std::int64_t now = monotonic_ns();
        const double at_s = static_cast<double>(now - start) / 1e9;
        if (now - start >= END_S * S) break;
        if (now - last_byte >= PATIENCE_S * S) {
          d.end = "hung";
          d.end_s = at_s;
          break;
        }
        pollfd watch{fd.get(), POLLIN, 0};
        if (::poll(&watch, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
          d.end = n == 0 ? "closed" : errno == ECONNRESET ? "reset" : "error";
          d.end_s = at_s;
          break;
        }
        last_byte = monotonic_ns();
        const auto got = static_cast<std::uint64_t>(n);
        if (at_s >= 0.5 && at_s < DOWN_S) d.before_bytes += got;
        if (at_s >= UP_S) {
          if (d.first_after_s < 0) d.first_after_s = at_s;
          d.after_bytes += got;
          d.after_span_s = at_s - d.first_after_s;
        }
      }
      const linger abort_on_close{1, 0};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    });
  }
  std::this_thread::sleep_until(
      std::chrono::steady_clock::time_point(std::chrono::nanoseconds(start + DOWN_S * S)));
  const bool down = tarvik_test::run_quietly({"ip", "link", "set", link, "down"}, 10);
  std::this_thread::sleep_until(
      std::chrono::steady_clock::time_point(std::chrono::nanoseconds(start + UP_S * S)));
  const bool up = tarvik_test::run_quietly({"ip", "link", "set", link, "up"}, 10);
  for (download &d : downloads) d.reader.join();
  int kept = 0;
  std::string ends;
  double before_sum = 0.0;
  double after_sum = 0.0;
  for (const download &d : downloads) {
    kept += std::string(d.end) == "kept" ? 1 : 0;
    char one[160];
    std::snprintf(one, sizeof one, "%s{\"end\":\"%s\",\"end_s\":%.1f,\"first_after_s\":%.1f}",
                  ends.empty() ? "" : ",", d.end, d.end_s, d.first_after_s);
    ends += one;
    before_sum += static_cast<double>(d.before_bytes) / (static_cast<double>(DOWN_S) - 0.5);
    if (d.after_span_s > 0) after_sum += static_cast<double>(d.after_bytes) / d.after_span_s;
  }
  std::printf(
      "{\"mode\":\"outage\",\"honest\":%d,\"outage_s\":[%d,%d],\"link_toggled\":%s,\"kept\":%d,"
      "\"before_gbps\":%.2f,\"after_gbps\":%.2f,\"downloads\":[%s]}\n",
      count, static_cast<int>(DOWN_S), static_cast<int>(UP_S), down && up ? "true" : "false", kept,
      before_sum * 8 / 1e9, after_sum * 8 / 1e9, ends.c_str());
  return down && up ? 0 : 1;
}

// A scrape of /metrics from `source`: its status (0 when none came within LIMIT_MS)
// and how long the whole answer took.
struct scrape_result {
  int status = 0;
  double ms = 0.0;
};

scrape_result scrape(const endpoint &metrics, const char *source) {
  scrape_result out;
  const std::int64_t start = monotonic_ns();
  unique_fd fd = connect_with_limit(metrics, LIMIT_MS, source);
  const std::string request =
      "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (fd && send_all(fd.get(), request.data(), request.size())) {
    std::string answer;
    std::vector<char> buffer(1 << 16);
    const std::int64_t until = start + std::int64_t{LIMIT_MS} * 1'000'000;
    while (monotonic_ns() < until) {
      const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);  // SO_RCVTIMEO: LIMIT_MS
      if (n <= 0) break;
      answer.append(buffer.data(), static_cast<std::size_t>(n));
    }
    if (answer.rfind("HTTP/1.", 0) == 0 && answer.size() >= 12)
      out.status = std::atoi(answer.c_str() + 9);
  }
  out.ms = static_cast<double>(monotonic_ns() - start) / 1e6;
  return out;
}

// 16 connections to the metrics listener, eight from 127.0.0.2 and eight from
// 127.0.0.3, each sending one byte of a request a second; a scrape from 127.0.0.4
// once a second for SECONDS. How many scrapes were answered and how long each took;
// when the trickling connections were closed: within a second of their connect
// (refused) or later (cut), or not at all.
int trickle(const endpoint &metrics) {
  constexpr int PER_SOURCE = 8;
  constexpr int SECONDS = 15;
  const std::string request =
      "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Trickle: " + std::string(64, 'a');
  struct trickler {
    unique_fd fd;
    std::int64_t opened_at = 0;
    double closed_after_ms = -1.0;
  };
  std::vector<trickler> tricklers;
  for (const char *source : {"127.0.0.2", "127.0.0.3"}) {
    for (int i = 0; i < PER_SOURCE; ++i) {
      trickler t;
      t.opened_at = monotonic_ns();
      t.fd = connect_with_limit(metrics, LIMIT_MS, source);
      if (!t.fd) t.closed_after_ms = 0.0;  // not even connected: refused
      tricklers.push_back(std::move(t));
    }
  }
  const auto closed = [](trickler &t) {
    t.closed_after_ms = static_cast<double>(monotonic_ns() - t.opened_at) / 1e6;
    t.fd.reset();
  };
  const std::int64_t start = monotonic_ns();
  std::vector<double> scrape_ms;
  int answered = 0;
  std::vector<char> sink(4096);
  for (int second = 0; second < SECONDS && monotonic_ns() - start < RUN_LIMIT_NS; ++second) {
    for (trickler &t : tricklers) {
      const std::size_t at = static_cast<std::size_t>(second) % request.size();
      if (t.fd && ::send(t.fd.get(), request.data() + at, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1 &&
          errno != EAGAIN) {
        closed(t);
      }
    }
    const scrape_result s = scrape(metrics, "127.0.0.4");
    answered += s.status == 200 ? 1 : 0;
    scrape_ms.push_back(s.status == 200 ? s.ms : -s.ms);
    // Until the next second, watch the tricklers for the listener's close.
    const std::int64_t next = start + std::int64_t{second + 1} * 1'000'000'000;
    for (std::int64_t now = monotonic_ns(); now < next; now = monotonic_ns()) {
      std::vector<pollfd> watch;
      std::vector<trickler *> whose;
      for (trickler &t : tricklers) {
        if (!t.fd) continue;
        watch.push_back({t.fd.get(), POLLIN | POLLRDHUP, 0});
        whose.push_back(&t);
      }
      if (watch.empty()) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(next - now));
        break;
      }
      const int wait_ms = static_cast<int>(std::max<std::int64_t>(1, (next - now) / 1'000'000));
      if (::poll(watch.data(), watch.size(), wait_ms) <= 0) continue;
      for (std::size_t i = 0; i < watch.size(); ++i) {
        if (watch[i].revents == 0) continue;
        const ssize_t n = ::recv(watch[i].fd, sink.data(), sink.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) ||
            (watch[i].revents & (POLLHUP | POLLERR)) != 0) {
          closed(*whose[i]);
        }
      }
    }
  }
  int refused = 0;
  int cut = 0;
  double first_cut_s = -1.0;
  double last_cut_s = -1.0;
  for (const trickler &t : tricklers) {
    if (t.closed_after_ms < 0) continue;
    if (t.closed_after_ms < 1000.0) {
      ++refused;
      continue;
    }
    ++cut;
    const double s = t.closed_after_ms / 1000.0;
    first_cut_s = first_cut_s < 0 ? s : std::min(first_cut_s, s);
    last_cut_s = std::max(last_cut_s, s);
  }
  std::string times;
  for (const double ms : scrape_ms)
    times += (times.empty() ? "" : ",") + std::to_string(static_cast<int>(ms));
  std::printf(
      "{\"mode\":\"trickle\",\"tricklers\":%zu,\"scrapes\":%zu,\"answered\":%d,\"scrape_ms\":[%s],"
      "\"refused\":%d,\"cut\":%d,\"first_cut_s\":%.1f,\"last_cut_s\":%.1f,\"open_at_end\":%zu}\n",
      tricklers.size(), scrape_ms.size(), answered, times.c_str(), refused, cut, first_cut_s,
      last_cut_s, tricklers.size() - static_cast<std::size_t>(refused + cut));
  return 0;
}

// A probe that sends its request after late_ms and then never closes: how long after
// its connect the server frees the slot.
int late(const endpoint &server, int late_ms) {
  const std::int64_t start = monotonic_ns();
  unique_fd fd = connect_with_limit(server, LIMIT_MS, "127.0.0.1");
  if (!fd) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(late_ms));
  set_io_limits(fd.get(), 20000);
  if (!exchange_probe(fd.get())) {
    std::printf("{\"mode\":\"late\",\"late_ms\":%d,\"answered\":false}\n", late_ms);
    return 0;
  }
  char one = 0;
  (void)::recv(fd.get(), &one, 1, 0);  // the server's close
  std::printf("{\"mode\":\"late\",\"late_ms\":%d,\"answered\":true,\"freed_after_ms\":%.0f}\n",
              late_ms, static_cast<double>(monotonic_ns() - start) / 1e6);
  return 0;
}

}  // namespace
}  // namespace tarvik::bench

int main(int argc, char **argv) {
  using namespace tarvik::bench;
  CLI::App app{"tarvik-bench-server-stress: probe times under hostile load, TCP memory of stalled "
               "downloads"};
  std::string mode;
  int port = 9000;
  int count = 24;
  int probes = 2000;
  int sources = 9;
  int hold_ms = 3000;
  int late_ms = 4900;
  app.add_option("mode", mode,
                 "blast, streams, stalled, silent, late, flood, spread, hold, outage or trickle")
      ->required()
      ->check(CLI::IsMember({"blast", "streams", "stalled", "silent", "late", "flood", "spread",
                             "hold", "outage", "trickle"}));
  std::string host = "127.0.0.1";
  app.add_option("--host", host, "the server's numeric address");
  std::string link;
  app.add_option("--link", link, "outage: the network device taken down and up again");
  int renew_ms = 0;
  std::string holder_request;
  app.add_option("--request", holder_request,
                 "silent: what each holder sends first (U, D; none by default)")
      ->check(CLI::IsMember({"", "U", "D"}));
  app.add_option("--renew-ms", renew_ms, "spread: each download reset and made again this often")
      ->check(CLI::Range(0, 30000));
  app.add_option("--late-ms", late_ms)->check(CLI::Range(0, 30000));
  app.add_option("--port", port)->required();
  app.add_option("--count", count, "downloads")->check(CLI::Range(0, 5000));
  app.add_option("--probes", probes)->check(CLI::Range(1, 100000));
  app.add_option("--sources", sources,
                 "loopback source addresses 127.0.1.1 to .K (spread: 0, one each)")
      ->check(CLI::Range(0, 200));
  app.add_option("--hold-ms", hold_ms)->check(CLI::Range(100, 30000));
  CLI11_PARSE(app, argc, argv);
  raise_descriptor_limit();
  std::string error;
  const auto server = resolve_endpoint(host, port, &error);
  if (!server) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  if (mode == "blast") return blast(*server, probes);
  if (mode == "streams") return streams(*server, count, probes);
  if (mode == "silent") return silent(*server, count, sources, probes, holder_request);
  if (mode == "late") return late(*server, late_ms);
  if (mode == "flood") return flood(*server, count, sources, hold_ms);
  if (mode == "hold") return hold(*server, count, sources, hold_ms);
  if (mode == "outage") return outage(*server, count, link);
  if (mode == "trickle") return trickle(*server);
  if (mode == "spread") return spread(*server, count, sources, renew_ms, hold_ms);
  sources = std::max(1, sources);
  return stalled(*server, count, sources, hold_ms);
}
