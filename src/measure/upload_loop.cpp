// The upload direction: send the payload again and again for a set time.
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "core/library_clock.h"
#include "core/library_state.h"
#include "core/messages.h"
#include "core/results.h"
#include "measure/progress.h"
#include "measure/transfer.h"
#include "measure/upload_payload.h"
#include "net/client_tuning.h"
#include "net/connect_server.h"
#include "wire_protocol.h"

namespace tarvik {

namespace {

// What the server has acknowledged of the `sent` bytes that the kernel accepted: the
// kernel still holds what is unsent or unacknowledged (SIOCOUTQ). A send only hands data
// to the kernel, and with an autotuned send buffer megabytes may wait there, so counting
// accepted bytes would report more than the link carried. Read once more right when the
// test time is up: what the server has by then is the result.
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
loop_end send_until(int fd, double end_us, std::uint64_t *total) {
  double next_count_us = 0.0;  // the first pass counts at once
  for (;;) {
    if (cancel_is_requested()) return loop_end::cancelled;
    const double now_us = monotonic_us();
    if (now_us >= end_us) return loop_end::normal;
    const ssize_t n = send(fd, upload_data.payload, sizeof upload_data.payload, MSG_NOSIGNAL);
    if (n > 0) {
      *total += static_cast<std::uint64_t>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      return loop_end::transfer_error;
    }
    if (now_us >= next_count_us) {
      set_progress_total(acknowledged(fd, *total));
      next_count_us = now_us + COUNT_EVERY_US;
    }
  }
}

// Bounds what the kernel holds unsent for this connection (what it holds in flight,
// sent and not yet acknowledged, is the window's and stays free to grow), and makes
// the payload ready. The result is not checked: a kernel without the option still
// measures, and the reset at the end still discards its queue.
void prepare_upload(int fd) {
  const int unsent_limit = UPLOAD_UNSENT_LIMIT_BYTES;
  setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent_limit, sizeof unsent_limit);
  prepare_payload();
}

}  // namespace

// constinit: built by the compiler, like the library state.
constinit const transfer_direction upload_direction{
    .phase = PHASE_UPLOAD,
    .request = REQUEST_UPLOAD,
    .loop_error = MSG_SEND_FAILED,
    .result = &result_record::upload_mbps,
    .prepare = prepare_upload,
    .loop = send_until,
    .counted = acknowledged,
    // Whatever the kernel still holds when the test is over is thrown away: the result
    // counts only what the server had acknowledged, and a plain close would go on
    // loading the line for as long as the queue takes to drain (seconds on a slow
    // uplink), spoiling whatever the host measures next.
    .end = abort_connection,
};

}  // namespace tarvik
