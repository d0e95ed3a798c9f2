// tarvik-bench-probe-load: K concurrent clients making latency probes one after another
// for a set time, spread over one or more server ports. Reports probes per second, the
// percentiles of the probe time and the failures by cause.
//
//   tarvik-bench-probe-load HOST --ports 9000,9001 --clients 32 --duration-ms 3000
//   tarvik-bench-probe-load 127.0.0.1 --ports 9000 --clients 32 --sources 16
//
// A client is a slot that always has one probe in flight: connect, send the request,
// read the reply, close, start again. The slots are driven by a few threads with epoll
// rather than one blocked thread each, so that the load generator spends its time on
// the probes and not on waking threads: its own cost must not set the figure.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <latch>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_net.h"
#include "connect_deadline.h"
#include "json_line.h"
#include "wire_protocol.h"
#include "sample_stats.h"

namespace {

using tarvik::bench::endpoint;
using tarvik::bench::monotonic_ns;
using tarvik::bench::unique_fd;

constexpr std::int64_t PROBE_LIMIT_NS = tarvik::bench::PROBE_REPLY_LIMIT_S * 1'000'000'000LL;
constexpr int WAIT_SLICE_MS = 5;
// Keeps memory bounded on a very fast machine; far above what a run of a few seconds
// makes on one thread.
constexpr std::size_t MAX_SAMPLES_PER_THREAD = 8'000'000;

enum class slot_state { connecting, awaiting_reply };

struct slot {
  unique_fd fd;
  slot_state state = slot_state::connecting;
  std::int64_t started_ns = 0;
  std::size_t reply_bytes = 0;
  std::size_t next_server = 0;
};

struct thread_tally {
  std::vector<double> times_ms;
  std::int64_t probes = 0;
  std::map<std::string, std::int64_t> errors;
};

// One thread's share of the clients.
class probe_driver {
 public:
  probe_driver(const std::vector<endpoint> &servers, const std::vector<sockaddr_in> &sources,
               std::size_t clients, std::size_t first_server, thread_tally *tally)
      : servers_(servers),
        sources_(sources),
        slots_(clients),
        epoll_(epoll_create1(EPOLL_CLOEXEC)),
        tally_(tally) {
    for (std::size_t i = 0; i < slots_.size(); ++i)
      slots_[i].next_server = (first_server + i) % servers_.size();
    tally_->times_ms.reserve(1 << 16);
  }

  void run(std::int64_t deadline, std::latch &start) {
    start.arrive_and_wait();
    if (!epoll_) return;
    for (std::size_t i = 0; i < slots_.size(); ++i) begin_probe(i);
    epoll_event ready[256];
    std::int64_t next_sweep = monotonic_ns() + 100'000'000;
    for (;;) {
      const std::int64_t now = monotonic_ns();
      if (now >= deadline) break;
      if (now >= next_sweep) {
        expire_stuck(now);
        next_sweep = now + 100'000'000;
      }
      const int count = epoll_wait(epoll_.get(), ready, 256, WAIT_SLICE_MS);
      for (int k = 0; k < count; ++k)
        advance(static_cast<std::size_t>(ready[k].data.u64), deadline);
    }
  }

 private:
  void fail(std::size_t i, const char *step, int error) {
    ++tally_->errors[tarvik::bench::failure_name(step, error)];
    slots_[i].fd.reset();
  }

  // Starts a fresh connection in slot i. A connect that fails at once (no free local
  // port, say) leaves the slot empty until the next sweep, so that a failure that
  // repeats does not spin the processor.
  void begin_probe(std::size_t i) {
    slot &s = slots_[i];
    const endpoint &server = servers_[s.next_server];
    s.next_server = (s.next_server + 1) % servers_.size();
    s.started_ns = monotonic_ns();
    s.reply_bytes = 0;
    s.state = slot_state::connecting;
    s.fd = tarvik::client_net::stream_socket(server);
    if (!s.fd) return fail(i, "socket", errno);
    if (!sources_.empty()) {
      const sockaddr_in &source = sources_[next_source_];
      next_source_ = (next_source_ + 1) % sources_.size();
      if (!tarvik::bench::bind_source(s.fd.get(), source)) return fail(i, "bind", errno);
    }
    if (const int error = tarvik::client_net::start_connect(s.fd.get(), server); error != 0) {
      return fail(i, "connect", error);
    }
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.u64 = i;
    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, s.fd.get(), &event);
  }

  void advance(std::size_t i, std::int64_t deadline) {
    slot &s = slots_[i];
    if (!s.fd) return;
    if (s.state == slot_state::connecting) {
      if (const int error = tarvik::client_net::connect_error(s.fd.get()); error != 0) {
        fail(i, "connect", error);
        return;
      }
      const tarvik::ping_request request = tarvik::encode_ping_request(0);
      if (send(s.fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
        fail(i, "send", errno);
        return;
      }
      s.state = slot_state::awaiting_reply;
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = i;
      epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, s.fd.get(), &event);
      return;
    }
    unsigned char reply[tarvik::PING_REPLY_SIZE];
    const ssize_t n = recv(s.fd.get(), reply, sizeof reply - s.reply_bytes, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n == 0) {
      ++tally_->errors["reply cut short"];
      s.fd.reset();
      return;
    }
    if (n < 0) {
      fail(i, "reply", errno);
      return;
    }
    s.reply_bytes += static_cast<std::size_t>(n);
    if (s.reply_bytes < sizeof reply) return;
    const std::int64_t done = monotonic_ns();
    shutdown(s.fd.get(), SHUT_RDWR);
    s.fd.reset();
    if (done <= deadline) {  // Only probes that ended inside the window count.
      ++tally_->probes;
      if (tally_->times_ms.size() < MAX_SAMPLES_PER_THREAD) {
        tally_->times_ms.push_back(static_cast<double>(done - s.started_ns) / 1e6);
      }
    }
    begin_probe(i);
  }

  // Ends probes that have waited longer than the library would, and restarts slots
  // that a failed connect left empty.
  void expire_stuck(std::int64_t now) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      slot &s = slots_[i];
      if (s.fd && now - s.started_ns > PROBE_LIMIT_NS) {
        fail(i, "timeout", ETIMEDOUT);
      }
      if (!s.fd) begin_probe(i);
    }
  }

  const std::vector<endpoint> &servers_;
  const std::vector<sockaddr_in> &sources_;
  std::size_t next_source_ = 0;
  std::vector<slot> slots_;
  unique_fd epoll_;
  thread_tally *tally_;
};

std::vector<int> parse_ports(const std::string &text) {
  std::vector<int> ports;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    const std::size_t comma = std::min(text.find(',', begin), text.size());
    ports.push_back(std::stoi(text.substr(begin, comma - begin)));
    begin = comma + 1;
  }
  return ports;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"Concurrent latency probes against one or more server ports."};
  std::string host;
  std::string ports_text;
  int clients = 1;
  int threads_wanted = 0;
  int duration_ms = 1000;
  int source_count = 0;
  app.add_option("host", host, "server address")->required();
  app.add_option("--ports", ports_text, "server ports, comma-separated")->required();
  app.add_option("--clients", clients, "concurrent clients (probes in flight)")
      ->capture_default_str()
      ->check(CLI::Range(1, 4096));
  app.add_option("--threads", threads_wanted, "threads that drive the clients; 0: min(clients, 8)")
      ->capture_default_str()
      ->check(CLI::Range(0, 256));
  app.add_option("--duration-ms", duration_ms, "length of the run")
      ->capture_default_str()
      ->check(CLI::Range(1, 600000));
  app.add_option(
         "--sources", source_count,
         "spread connections over this many loopback source addresses (127.0.0.1, .2, ...); "
         "0: let the kernel choose")
      ->capture_default_str()
      ->check(CLI::Range(0, 254));
  CLI11_PARSE(app, argc, argv);

  std::vector<endpoint> servers;
  try {
    for (const int port : parse_ports(ports_text)) {
      std::string error;
      const auto server = tarvik::bench::resolve_endpoint(host, port, &error);
      if (!server) throw std::runtime_error(error);
      servers.push_back(*server);
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "tarvik-bench-probe-load: bad --ports '%s': %s\n", ports_text.c_str(),
                 e.what());
    return 2;
  }
  if (source_count > 0 && servers.front().address.ss_family != AF_INET) {
    std::fprintf(stderr, "tarvik-bench-probe-load: --sources needs an IPv4 server address\n");
    return 2;
  }
  // Parsed once here, so that a probe only binds.
  std::vector<sockaddr_in> sources;
  for (int i = 0; i < source_count; ++i) {
    sources.push_back(
        *tarvik::bench::source_address(tarvik::bench::loopback_source(i, source_count).c_str()));
  }
  tarvik::bench::raise_descriptor_limit();

  const auto client_count = static_cast<std::size_t>(clients);
  const std::size_t thread_count = std::min(
      client_count, threads_wanted > 0 ? static_cast<std::size_t>(threads_wanted) : std::size_t{8});
  std::vector<thread_tally> tallies(thread_count);
  std::vector<probe_driver> drivers;
  drivers.reserve(thread_count);
  for (std::size_t t = 0; t < thread_count; ++t) {
    // The clients are dealt out evenly; the first threads take one more when they do not
    // divide.
    const std::size_t share =
        client_count / thread_count + (t < client_count % thread_count ? 1 : 0);
    drivers.emplace_back(servers, sources, share, t, &tallies[t]);
  }

  std::latch start(static_cast<std::ptrdiff_t>(thread_count) + 1);
  const std::int64_t begin = monotonic_ns() + 20'000'000;  // Room for the threads to start.
  const std::int64_t deadline = begin + static_cast<std::int64_t>(duration_ms) * 1'000'000;
  std::vector<std::thread> threads;
  for (auto &driver : drivers)
    threads.emplace_back([&driver, deadline, &start] { driver.run(deadline, start); });
  std::this_thread::sleep_for(
      std::chrono::nanoseconds(std::max<std::int64_t>(0, begin - monotonic_ns())));
  const std::int64_t started = monotonic_ns();
  start.arrive_and_wait();
  for (auto &thread : threads) thread.join();
  const double seconds = static_cast<double>(deadline - started) / 1e9;

  std::vector<double> times_ms;
  std::int64_t probes = 0;
  std::map<std::string, std::int64_t> errors;
  for (const auto &tally : tallies) {
    probes += tally.probes;
    times_ms.insert(times_ms.end(), tally.times_ms.begin(), tally.times_ms.end());
    for (const auto &[name, count] : tally.errors) errors[name] += count;
  }
  std::sort(times_ms.begin(), times_ms.end());

  tarvik::bench::json_line line;
  line.add("clients", static_cast<std::int64_t>(clients))
      .add("threads", static_cast<std::int64_t>(thread_count))
      .add("ports", static_cast<std::int64_t>(servers.size()))
      .add("sources", static_cast<std::int64_t>(sources.size()))
      .add("probes", probes)
      .add("seconds", seconds)
      .add("result", seconds > 0 ? static_cast<double>(probes) / seconds : 0.0)
      .add("p50_ms", tarvik::bench::percentile(times_ms, 0.50))
      .add("p99_ms", tarvik::bench::percentile(times_ms, 0.99))
      .add("max_ms", times_ms.empty() ? 0.0 : times_ms.back())
      .add("errors", errors);
  tarvik::bench::add_own_usage(line);
  line.print();
  return 0;
}
