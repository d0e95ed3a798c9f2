// The download test: receive and discard what the server streams, for a set time.
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "core/library_clock.h"
#include "core/last_error.h"
#include "core/library_state.h"
#include "core/results.h"
#include "measure/progress.h"
#include "measure/transfer_frame.h"
#include "wire_protocol.h"

namespace tarvik {

namespace {

inline constexpr std::size_t RECEIVE_SIZE = 65536;

// Where received bytes land; never looked at. In static storage like the upload payload
// (one test runs at a time), not on the caller's stack: a host's thread may have a small
// stack, or one the host supplied itself, and 64 KiB there would overflow it.
unsigned char scratch[RECEIVE_SIZE];

enum class loop_end { normal, cancelled, receive_error };

// The measuring loop. Nothing in it allocates, copies or locks: per receive it adds to
// the total and makes one relaxed store for the progress thread.
loop_end receive_until(int fd, double start_us, double duration_ms, std::uint64_t *total) {
  if (cancel_is_requested()) return loop_end::cancelled;
  for (;;) {
    if ((monotonic_us() - start_us) / 1000000.0 * 1000.0 >= duration_ms) return loop_end::normal;
    const ssize_t n = recv(fd, scratch, sizeof scratch, 0);
    if (n > 0) {
      *total += static_cast<std::uint64_t>(n);
      count_bytes(*total);
    } else if (n == 0) {
      return loop_end::normal;  // The server closed: the measurement ends here.
    } else if (errno != EINTR && errno != EAGAIN) {
      return loop_end::receive_error;
    }
    if (cancel_is_requested()) return loop_end::cancelled;
  }
}

double run_download(const char *host, int port, int duration_ms) {
  const int fd = open_transfer(host, port, duration_ms, PHASE_DOWNLOAD, REQUEST_DOWNLOAD);
  if (fd < 0) return -1.0;

  const double start_us = monotonic_us();
  start_progress(PHASE_DOWNLOAD, duration_ms / 1000.0);
  std::uint64_t total = 0;
  const loop_end end = receive_until(fd, start_us, static_cast<double>(duration_ms), &total);

  if (end != loop_end::normal) {
    return fail_transfer(fd, end == loop_end::cancelled ? MSG_CANCELLED : MSG_RECV_FAILED);
  }
  return finish_transfer(fd, start_us, duration_ms, total, PHASE_DOWNLOAD,
                         &state.result.download_mbps);
}

}  // namespace

}  // namespace tarvik

extern "C" double tarvik_download(const char *host, int port, int duration_ms) {
  if (!tarvik::throughput_arguments_ok(host, duration_ms)) return -1.0;
  return tarvik::run_download(host, port, duration_ms);
}
