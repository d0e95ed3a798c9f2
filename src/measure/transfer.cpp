#include "measure/transfer.h"

#include <sys/socket.h>
#include <sys/time.h>

#include "core/library_clock.h"
#include "core/library_state.h"
#include "core/messages.h"
#include "core/results.h"
#include "measure/entry_check.h"
#include "measure/progress.h"
#include "net/client_tuning.h"
#include "net/connect_server.h"
#include "tarvik.h"

namespace tarvik {

namespace {

// Selects the server, sets and publishes the phase, connects and sends the one-byte
// request, then sets the 20 ms transfer limits. Returns the socket, or -1 with the
// message written and nothing left open.
int open_transfer(const transfer_direction &direction, const char *host, int port,
                  int duration_ms) {
  select_server(host, port, duration_ms);
  set_phase_and_publish(direction.phase);

  const int fd = connect_server(host, port);
  if (fd < 0) {
    leave_failure_phase(failure_point::setup);
    return -1;
  }
  if (send(fd, &direction.request, 1, MSG_NOSIGNAL) != 1) {
    set_error(MSG_SEND_FAILED);
    end_connection(fd);
    leave_failure_phase(failure_point::setup);
    return -1;
  }
  // A blocked receive or send returns within 20 ms, so the loop sees the clock and the
  // cancel flag at least that often.
  const timeval limit{0, TRANSFER_TIMEOUT_US};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

// The end of a transfer whose time ran out or whose server closed: ends the connection,
// joins the progress thread, then (no report under way any more) stores the rate,
// publishes "complete" and makes the closing report. Returns the rate in Mbit/s.
double finish_transfer(const transfer_direction &direction, int fd, const test_window &window,
                       std::uint64_t total) {
  double seconds = (monotonic_us() - window.start_us) / 1000000.0;
  if (seconds <= 0.0) seconds = window.seconds();
  direction.end(fd);
  stop_progress();
  const double mbps = static_cast<double>(total) * 8.0 / 1000000.0 / seconds;
  state.result.*direction.result = mbps;
  set_phase_and_publish(PHASE_COMPLETE);
  report(direction.phase, 100, mbps);
  return mbps;
}

// The end of a transfer that was cancelled or failed: joins the progress thread, writes
// the message, ends the connection and leaves the phase of a measuring failure. The
// message waits for the join because a report under way on that thread may be reading
// the last error or the snapshot, which the library never rewrites during a report.
double fail_transfer(const transfer_direction &direction, int fd, const char *message) {
  stop_progress();
  set_error(message);
  direction.end(fd);
  leave_failure_phase(failure_point::measurement);
  return -1.0;
}

// A throughput test after its entry checks: select the server, publish the phase,
// connect and request, run the loop, and end with the rate (Mbit/s) or -1.0.
double run_transfer(const transfer_direction &direction, const char *host, int port,
                    int duration_ms) {
  const int fd = open_transfer(direction, host, port, duration_ms);
  if (fd < 0) return -1.0;

  direction.prepare(fd);
  // The test's time, read once: the loop, the reporter and the rate all use this window.
  const test_window window = test_window::starting_now(duration_ms);
  start_progress(direction.phase, window);
  std::uint64_t total = 0;
  const loop_end end = direction.loop(fd, window.end_us, &total);

  if (end != loop_end::normal) {
    return fail_transfer(direction, fd,
                         end == loop_end::cancelled ? MSG_CANCELLED : direction.loop_error);
  }
  return finish_transfer(direction, fd, window, direction.counted(fd, total));
}

}  // namespace

}  // namespace tarvik

using namespace tarvik;

extern "C" double tarvik_download(const char *host, int port, int duration_ms) {
  if (!entry_checks_pass(test_entry::throughput, host, duration_ms)) return -1.0;
  return run_transfer(download_direction, host, port, duration_ms);
}

extern "C" double tarvik_upload(const char *host, int port, int duration_ms) {
  if (!entry_checks_pass(test_entry::throughput, host, duration_ms)) return -1.0;
  return run_transfer(upload_direction, host, port, duration_ms);
}
