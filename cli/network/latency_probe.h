// Latency under load: a prober that makes the server's probe exchange on fresh
// connections on a schedule of its own while a throughput test runs (and, before it,
// while the line is idle, and after it, while the line empties), several in flight when
// the line is slow, and records for each probe the connection set-up time and the
// request-to-reply time separately.
#ifndef TARVIK_CLI_NETWORK_LATENCY_PROBE_H
#define TARVIK_CLI_NETWORK_LATENCY_PROBE_H

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "endpoint.h"
#include "record/probe_limits.h"
#include "record/run_record.h"
#include "unique_fd.h"

namespace tarvik::cli {

// The server's address with its port, ready for connect(), or why there is none.
struct probe_address {
  std::optional<client_net::endpoint> endpoint;
  std::string error;
};

// Resolves host (best a numeric address: a name costs a lookup) and port once.
probe_address resolve_probe_address(const std::string &host, int port);

// One probe exchange on a fresh connection, within its limits (the library's unless
// given). A tarvik server sends the request's 8
// timestamp bytes back: any other reply fails the probe as a protocol fault, its error
// saying what came back (a web server's status line, ...). Nothing when wake_fd or the interrupt became readable while it
// was in flight. wake_fd may be -1.
std::optional<probe_sample> probe_exchange(const client_net::endpoint &to, int wake_fd,
                                           std::chrono::steady_clock::time_point origin,
                                           probe_limits limits = {});

// True when a probe of this process got the echo of a tarvik server from that address
// and port.
bool answered_before(const client_net::endpoint &to);

// Called after each probe, as each ends, from the thread that made it: several may
// call at once.
using probe_listener = std::function<void(const probe_sample &)>;

// When the prober starts its probes: the first slot after `first`, each next one
// `gap()` after the one before (asked at every slot, so that the pace can follow what
// the test has measured so far); no gap ends the schedule. An empty gap function gives
// a slot every PROBE_INTERVAL_MS. A slot starts a probe unless `skip()` says not to, or
// MAX_PROBES_IN_FLIGHT probes are still in flight; each probe has the limits that
// `limits()` gives at its slot (the library's without it).
struct probe_schedule {
  std::chrono::milliseconds first{0};
  std::function<std::optional<std::chrono::milliseconds>()> gap;
  std::function<bool()> skip;
  std::function<probe_limits()> limits;
};

class latency_prober {
 public:
  // Starts probing host:port on the schedule. `host` is a numeric address or a name; it
  // is resolved once, on the prober's thread, so that a resolver lengthens no probe.
  latency_prober(const std::string &host, int port, std::chrono::steady_clock::time_point origin,
                 probe_listener listener, probe_schedule schedule = {});
  ~latency_prober();  // stops and joins every thread
  latency_prober(const latency_prober &) = delete;
  latency_prober &operator=(const latency_prober &) = delete;

  // Stops the schedule and abandons the probes in flight (not counted); returns every
  // probe that ended, in the order they started. Safe to call more than once.
  std::vector<probe_sample> stop();
  // Stops the schedule and lets the probes in flight end, within their own limits (an
  // interrupt ends them at once); returns every probe, in the order they started.
  std::vector<probe_sample> finish();

 private:
  struct probe_thread;
  void run();
  void start_probe(const client_net::endpoint &to, std::chrono::steady_clock::time_point slot,
                   probe_limits limits);
  void reap(bool all);
  std::vector<probe_sample> collect(bool abandon);

  std::string host_;
  int port_;
  std::chrono::steady_clock::time_point origin_;
  probe_listener listener_;
  probe_schedule schedule_;
  unique_fd schedule_fd_;  // an eventfd: written to end the schedule
  unique_fd abandon_fd_;   // an eventfd: written to abandon the probes in flight
  std::mutex mutex_;
  std::vector<probe_sample> samples_;
  std::vector<std::unique_ptr<probe_thread>> probes_;  // the scheduler's thread only
  std::thread thread_;
};

}  // namespace tarvik::cli

#endif
