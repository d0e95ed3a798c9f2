/*
 * Checks a throughput test's arguments, opens its connection and works out how long it ran. The
 * socket that open_transfer returns belongs to the caller, who must end the connection. The start
 * time passed to transfer_seconds must come from monotonic_us, because it is subtracted from that
 * clock.
 */
#include "measure/transfer_setup.h"

#include <sys/socket.h>
#include <sys/time.h>

#include "core/clock.h"
#include "core/last_error.h"
#include "core/library_state.h"
#include "core/results.h"
#include "net/connect_server.h"
#include "net/protocol.h"

namespace tarvik {

bool throughput_arguments_ok(const char *host, int duration_ms) {
  if (host == nullptr || host[0] == '\0') {
    set_error(MSG_INVALID_HOST);
    return false;
  }
  if (duration_ms <= 0) {
    set_error(MSG_INVALID_DURATION);
    return false;
  }
  // Tested last, so a bad host or duration is reported even when a cancel is pending.
  if (cancel_is_requested()) {
    set_error(MSG_CANCELLED);
    return false;
  }
  return true;
}

int open_transfer(const char *host, int port, int duration_ms, const char *phase,
                  unsigned char request) {
  select_server(host, port, duration_ms);
  set_phase_and_publish(phase);

  const int fd = connect_server(host, port);
  // connect_server has already written the reason and closed its sockets.
  if (fd < 0) return -1;
  if (send(fd, &request, 1, MSG_NOSIGNAL) != 1) {
    set_error(MSG_SEND_FAILED);
    end_connection(fd);
    return -1;
  }
  // A blocked receive or send returns within 20 ms, so the loop sees the clock and the
  // cancel flag at least that often.
  const timeval limit{0, TRANSFER_TIMEOUT_US};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

double transfer_seconds(double start_us, int duration_ms) {
  const double seconds = (monotonic_us() - start_us) / 1000000.0;
  // The result is a divisor for rates, so it must stay above zero: with no measured time, a
  // duration_ms of 1500 gives 1.5.
  return seconds > 0.0 ? seconds : duration_ms / 1000.0;
}

}  // namespace tarvik
