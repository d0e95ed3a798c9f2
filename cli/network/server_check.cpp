#include "network/server_check.h"

#include <poll.h>

#include <chrono>
#include <optional>

#include "network/latency_probe.h"
#include "process/interrupt.h"

namespace tarvik::cli {
namespace {

using steady = std::chrono::steady_clock;

// True when the interrupt came during the wait.
bool pause_interrupted(int ms) {
  pollfd interrupt{interrupt_watch::fd(), POLLIN, 0};
  return poll(&interrupt, 1, ms) > 0;
}

// A connection turned away at once may find room at the next try; any other failure
// says what the peer is.
bool worth_another_probe(const probe_sample &probe) {
  return !probe.ok && probe.at_once &&
         (probe.fault == error_kind::reset || probe.fault == error_kind::closed);
}

}  // namespace

server_check check_server(const session_info &info) {
  server_check check;
  const probe_address to = resolve_probe_address(info.test_host(), info.port);
  if (!to.endpoint) {
    check.failure.kind = error_kind::resolve;
    check.failure.cause = to.error;
    return check;
  }
  const steady::time_point start = steady::now();
  const steady::time_point last_start = start + std::chrono::milliseconds(CHECK_LIMIT_MS);
  for (int i = 0; i < CHECK_PROBES; ++i) {
    if (i > 0 && (steady::now() >= last_start || pause_interrupted(CHECK_SPACING_MS))) break;
    std::optional<probe_sample> probe = probe_exchange(*to.endpoint, -1, start);
    if (!probe) {
      check.stopped = true;
      return check;
    }
    check.probes.push_back(*probe);
    // Only a connection that stood has a set-up time.
    if (probe->connect_ms > 0.0) check.reached = true;
    if (probe->ok) {
      check.answered = true;
      return check;
    }
    if (!worth_another_probe(*probe)) break;
  }
  check.stopped = interrupt_watch::interrupted();
  if (!check.probes.empty())
    check.failure = probe_diagnosis(info, check.probes.back(), error_kind::other);
  return check;
}

std::string unanswered_message(const session_info &info) {
  return "no tarvik server answered at " + info.address_label();
}

}  // namespace tarvik::cli
