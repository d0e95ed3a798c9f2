// The upload test: send the payload again and again for a set time.
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "core/clock.h"
#include "core/last_error.h"
#include "core/library_state.h"
#include "core/results.h"
#include "measure/payload.h"
#include "measure/progress.h"
#include "measure/transfer_frame.h"
#include "net/protocol.h"

namespace tarvik {

namespace {

enum class loop_end { normal, cancelled, send_error };

// The measuring loop. Every send offers the whole payload from byte 0; nothing in the
// loop allocates, copies or locks.
loop_end send_until(int fd, double start_us, double duration_ms, std::uint64_t *total) {
  for (;;) {
    if (cancel_is_requested()) return loop_end::cancelled;
    if ((monotonic_us() - start_us) / 1000000.0 * 1000.0 >= duration_ms) return loop_end::normal;
    const ssize_t n = send(fd, upload_data.payload, sizeof upload_data.payload, MSG_NOSIGNAL);
    if (n > 0) {
      *total += static_cast<std::uint64_t>(n);
      count_bytes(*total);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      return loop_end::send_error;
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
  return finish_transfer(fd, start_us, duration_ms, total, PHASE_UPLOAD,
                         &state.result.upload_mbps);
}
