// The upload test: send the payload again and again for a set time.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "core/library_clock.h"
#include "core/last_error.h"
#include "core/library_state.h"
#include "core/results.h"
#include "measure/payload.h"
#include "measure/progress.h"
#include "measure/transfer_frame.h"
#include "wire_protocol.h"

namespace tarvik {

namespace {

enum class loop_end { normal, cancelled, send_error };

// What the server has acknowledged of the `sent` bytes that the kernel accepted: the
// kernel still holds what is unsent or unacknowledged (SIOCOUTQ). A send only hands data
// to the kernel, and with an autotuned send buffer megabytes may wait there, so counting
// accepted bytes would report more than the link carried.
std::uint64_t acknowledged(int fd, std::uint64_t sent) {
  int queued = 0;
  if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return sent;
  const auto held = static_cast<std::uint64_t>(queued);
  return held < sent ? sent - held : 0;
}

// How often the loop tells the progress reporter the acknowledged count: often enough
// for reports every 100 ms, rarely enough that the ioctl costs nothing measurable.
inline constexpr double COUNT_EVERY_US = 1000.0;

// The measuring loop. Every send offers the whole payload from byte 0; nothing in the
// loop allocates, copies or locks. The progress reporter gets the acknowledged count,
// at most once a millisecond, so that its rates are ones the link really carried.
loop_end send_until(int fd, double start_us, double duration_ms, std::uint64_t *total) {
  double next_count_us = start_us;
  for (;;) {
    if (cancel_is_requested()) return loop_end::cancelled;
    const double now_us = monotonic_us();
    if ((now_us - start_us) / 1000000.0 * 1000.0 >= duration_ms) return loop_end::normal;
    const ssize_t n = send(fd, upload_data.payload, sizeof upload_data.payload, MSG_NOSIGNAL);
    if (n > 0) {
      *total += static_cast<std::uint64_t>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      return loop_end::send_error;
    }
    if (now_us >= next_count_us) {
      count_bytes(acknowledged(fd, *total));
      next_count_us = now_us + COUNT_EVERY_US;
    }
  }
}

}  // namespace

}  // namespace tarvik

using namespace tarvik;

extern "C" double tarvik_upload(const char *host, int port, int duration_ms) {
  if (!throughput_arguments_ok(host, duration_ms)) return -1.0;
  const int fd = open_transfer(host, port, duration_ms, PHASE_UPLOAD, REQUEST_UPLOAD);
  if (fd < 0) return -1.0;

  prepare_payload();
  const double start_us = monotonic_us();
  start_progress(PHASE_UPLOAD, duration_ms / 1000.0);
  std::uint64_t total = 0;
  const loop_end end = send_until(fd, start_us, static_cast<double>(duration_ms), &total);

  if (end != loop_end::normal) {
    return fail_transfer(fd, end == loop_end::cancelled ? MSG_CANCELLED : MSG_SEND_FAILED);
  }
  // Read once, right when the test time is up: what the server has by then.
  const std::uint64_t arrived = acknowledged(fd, total);
  return finish_transfer(fd, start_us, duration_ms, arrived, PHASE_UPLOAD,
                         &state.result.upload_mbps);
}
