// The latency test: probes one after another, each on a fresh connection.
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cmath>
#include <cstdint>

#include "core/library_clock.h"
#include "core/library_state.h"
#include "core/messages.h"
#include "core/results.h"
#include "measure/entry_check.h"
#include "net/client_tuning.h"
#include "net/connect_server.h"
#include "wire_protocol.h"

namespace tarvik {

namespace {

inline constexpr int MIN_PROBES = 1;
inline constexpr int MAX_PROBES = 1000;

enum class probe_outcome { ok, send_failed, no_reply };

void set_receive_limit(int fd, double limit_us) {
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(limit_us / 1000000.0);
  limit.tv_usec =
      static_cast<suseconds_t>(limit_us - static_cast<double>(limit.tv_sec) * 1000000.0);
  if (limit.tv_sec == 0 && limit.tv_usec == 0) limit.tv_usec = 1;  // Zero would mean no limit.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// Sends the probe on a connected socket and waits for exactly 8 reply bytes; sets *t1_us
// the moment the 8th arrives. The reply as a whole gets 2 s: a server that trickles it
// a byte at a time, or signals that interrupt the wait, cannot stretch one probe to
// 2 s per byte.
probe_outcome exchange_probe(int fd, double *t1_us) {
  constexpr double reply_limit_us = PING_RECV_TIMEOUT_S * 1000000.0;
  set_receive_limit(fd, reply_limit_us);

  // The stamp is the clock in whole microseconds.
  const ping_request request = encode_ping_request(static_cast<std::uint64_t>(monotonic_us()));
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return probe_outcome::send_failed;
  }
  const double deadline_us = monotonic_us() + reply_limit_us;

  unsigned char reply[PING_REPLY_SIZE];
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = recv(fd, reply + got, sizeof reply - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      if (got == sizeof reply) break;
    } else if (n == 0 || errno != EINTR) {
      return probe_outcome::no_reply;  // End of stream, an error or the time limit.
    }
    // Only a partial reply or an interruption comes here: wait for what is left.
    const double left_us = deadline_us - monotonic_us();
    if (left_us <= 0.0) return probe_outcome::no_reply;
    set_receive_limit(fd, left_us);
  }
  *t1_us = monotonic_us();
  return probe_outcome::ok;
}

}  // namespace

}  // namespace tarvik

using namespace tarvik;

extern "C" double tarvik_ping(const char *host, int port, int count) {
  if (!entry_checks_pass(test_entry::latency, host, 0)) return -1.0;
  select_server(host, port, 0);
  set_phase_and_publish(PHASE_PING);

  if (count > MAX_PROBES) count = MAX_PROBES;
  if (count < MIN_PROBES) count = MIN_PROBES;

  double sum_ms = 0.0;
  double previous_ms = -1.0;
  double sum_differences_ms = 0.0;
  int differences = 0;

  for (int i = 1; i <= count; ++i) {
    if (cancel_is_requested()) break;

    const double t0_us = monotonic_us();
    const int fd = connect_server(host, port);
    if (fd < 0) {
      leave_failure_phase(failure_point::setup);
      return -1.0;
    }

    double t1_us = 0.0;
    const probe_outcome outcome = exchange_probe(fd, &t1_us);
    end_connection(fd);
    if (outcome != probe_outcome::ok) {
      set_error(outcome == probe_outcome::send_failed ? MSG_PING_SEND_FAILED : MSG_PING_TIMEOUT);
      leave_failure_phase(failure_point::setup);
      return -1.0;
    }

    const double rtt_ms = (t1_us - t0_us) / 1000.0;
    sum_ms += rtt_ms;
    if (previous_ms >= 0.0) {
      ++differences;
      sum_differences_ms += std::fabs(rtt_ms - previous_ms);
    }
    report(PHASE_PING, (100 * i) / count, 0.0);
    previous_ms = rtt_ms;
  }

  if (cancel_is_requested()) {
    set_error(MSG_CANCELLED);
    leave_failure_phase(failure_point::measurement);
    return -1.0;
  }
  state.result.ping_ms = sum_ms / count;
  state.result.jitter_ms = differences > 0 ? sum_differences_ms / differences : 0.0;
  set_phase_and_publish(PHASE_COMPLETE);
  return state.result.ping_ms;
}
