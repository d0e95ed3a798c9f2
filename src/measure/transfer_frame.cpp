/*
 * Opens a throughput connection and closes it again with either a rate or an error. A caller
 * passes throughput_arguments_ok first, gets a connected socket from open_transfer, runs its own
 * loop, then hands the socket to exactly one of finish_transfer and fail_transfer, since both
 * close it. Progress reporting has to be started between opening and ending, because both endings
 * stop it.
 */
#include "measure/transfer_frame.h"

#include <sys/socket.h>
#include <sys/time.h>

#include "core/library_clock.h"
#include "core/last_error.h"
#include "core/library_state.h"
#include "core/report.h"
#include "core/results.h"
#include "measure/progress.h"
#include "net/connect_server.h"
#include "net/client_tuning.h"

namespace tarvik {

bool throughput_arguments_ok(const char *host, int duration_ms) {
  // The null test must come first, as host[0] would otherwise read through a null pointer.
  if (host == nullptr || host[0] == '\0') {
    set_error(MSG_INVALID_HOST);
    return false;
  }
  if (duration_ms <= 0) {
    set_error(MSG_INVALID_DURATION);
    return false;
  }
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
  if (fd < 0) return -1;
  // Without MSG_NOSIGNAL, a peer that has already closed could raise SIGPIPE, which by default
  // kills the host process.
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

double finish_transfer(int fd, double start_us, int duration_ms, std::uint64_t total,
                       const char *phase, double *result) {
  double seconds = (monotonic_us() - start_us) / 1000000.0;
  // Keeps the division below away from zero, provided duration_ms is positive, as the entry check
  // ensures.
  if (seconds <= 0.0) seconds = duration_ms / 1000.0;
  end_connection(fd);
  stop_progress();
  // Bytes to megabits per second: 12,500,000 bytes in 1 s give 100.
  const double mbps = static_cast<double>(total) * 8.0 / 1000000.0 / seconds;
  *result = mbps;
  set_phase_and_publish(PHASE_COMPLETE);
  report(phase, 100, mbps);
  return mbps;
}

double fail_transfer(int fd, const char *message) {
  set_error(message);
  stop_progress();
  end_connection(fd);
  set_phase_and_publish(PHASE_ERROR);
  return -1.0;
}

}  // namespace tarvik
