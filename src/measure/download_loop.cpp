// The download direction: receive and discard what the server streams, for a set time.
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "core/library_clock.h"
#include "core/library_state.h"
#include "core/messages.h"
#include "core/results.h"
#include "measure/progress.h"
#include "measure/transfer.h"
#include "net/connect_server.h"
#include "wire_protocol.h"

namespace tarvik {

namespace {

inline constexpr std::size_t RECEIVE_SIZE = 65536;

// Where received bytes land; never looked at. In static storage like the upload payload
// (one test runs at a time), not on the caller's stack: a host's thread may have a small
// stack, or one the host supplied itself, and 64 KiB there would overflow it.
unsigned char discarded[RECEIVE_SIZE];

// The measuring loop. Nothing in it allocates, copies or locks: per receive it adds to
// the total and makes one relaxed store for the progress thread.
loop_end receive_until(int fd, double end_us, std::uint64_t *total) {
  if (cancel_is_requested()) return loop_end::cancelled;
  for (;;) {
    if (monotonic_us() >= end_us) return loop_end::normal;
    const ssize_t n = recv(fd, discarded, sizeof discarded, 0);
    if (n > 0) {
      *total += static_cast<std::uint64_t>(n);
      set_progress_total(*total);
    } else if (n == 0) {
      return loop_end::normal;  // The server closed: the measurement ends here.
    } else if (errno != EINTR && errno != EAGAIN) {
      return loop_end::transfer_error;
    }
    if (cancel_is_requested()) return loop_end::cancelled;
  }
}

void nothing_to_prepare(int) {}

// Every byte received has arrived.
std::uint64_t received(int, std::uint64_t total) { return total; }

}  // namespace

// constinit: built by the compiler, like the library state.
constinit const transfer_direction download_direction{
    .phase = PHASE_DOWNLOAD,
    .request = REQUEST_DOWNLOAD,
    .loop_error = MSG_RECV_FAILED,
    .result = &result_record::download_mbps,
    .prepare = nothing_to_prepare,
    .loop = receive_until,
    .counted = received,
    .end = end_connection,
};

}  // namespace tarvik
