// Latency under load: a prober on its own thread that makes the server's probe exchange
// on fresh connections while a throughput test runs (and, before it, while the line is
// idle), and records for each probe the connection set-up time and the request-to-reply
// time separately.
#ifndef TARVIK_CLI_NETWORK_LATENCY_PROBE_H
#define TARVIK_CLI_NETWORK_LATENCY_PROBE_H

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "endpoint.h"
#include "run/run_record.h"
#include "unique_fd.h"

namespace tarvik::cli {

// The fastest pace of the prober: one probe at a time, one start every 100 ms at most,
// so that the probes add next to nothing to the load they measure.
inline constexpr int PROBE_INTERVAL_MS = 100;
// How long the idle baseline runs before the first loaded phase.
inline constexpr int IDLE_BASELINE_MS = 1000;

// The server's address with its port, ready for connect(), or why there is none.
struct probe_address {
  std::optional<client_net::endpoint> endpoint;
  std::string error;
};

// Resolves host (best a numeric address: a name costs a lookup) and port once.
probe_address resolve_probe_address(const std::string &host, int port);

// One probe exchange on a fresh connection, within the library's limits (3 s for the
// connection, 2 s for the reply: client_limits.h). A tarvik server sends the request's 8
// timestamp bytes back: any other reply fails the probe as a protocol fault, its error
// saying what came back (a web server's status line, ...). Nothing when wake_fd or the interrupt became readable while it
// was in flight. wake_fd may be -1.
std::optional<probe_sample> probe_exchange(const client_net::endpoint &to, int wake_fd,
                                           std::chrono::steady_clock::time_point origin);

// True when a probe of this process got the echo of a tarvik server from that address
// and port.
bool answered_before(const client_net::endpoint &to);

// Called on the prober's thread after each probe, in the order the probes were made.
using probe_listener = std::function<void(const probe_sample &)>;

class latency_prober {
 public:
  // Starts probing host:port at once. `host` is a numeric address or a name; it is
  // resolved once, here, so that a resolver does not lengthen any probe.
  latency_prober(const std::string &host, int port, std::chrono::steady_clock::time_point origin,
                 probe_listener listener);
  ~latency_prober();  // stops and joins the thread
  latency_prober(const latency_prober &) = delete;
  latency_prober &operator=(const latency_prober &) = delete;

  // Stops the thread and joins it; a probe still in flight is abandoned, not counted.
  // Returns every probe made, in order. Safe to call once.
  std::vector<probe_sample> stop();

 private:
  void run();

  std::string host_;
  int port_;
  std::chrono::steady_clock::time_point origin_;
  probe_listener listener_;
  unique_fd wake_fd_;  // an eventfd: stop() writes it, every wait of the thread watches it
  std::mutex mutex_;
  std::vector<probe_sample> samples_;
  std::thread thread_;
};

}  // namespace tarvik::cli

#endif
