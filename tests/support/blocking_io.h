// The one send-all and receive-exact loop of the tests and the benchmarks, for blocking
// sockets. Neither waits forever on a socket with SO_SNDTIMEO or SO_RCVTIMEO set: such a
// time-out ends the loop like an error. Sends never raise SIGPIPE.
#ifndef TARVIK_TESTS_SUPPORT_BLOCKING_IO_H
#define TARVIK_TESTS_SUPPORT_BLOCKING_IO_H

#include <chrono>
#include <cstddef>

namespace tarvik_test {

// Sends all of data; false on an error or a time-out.
bool send_all(int fd, const void *data, std::size_t length);

enum class receive_end {
  complete,   // all the bytes asked for arrived
  closed,     // the peer ended the stream first
  failed,     // a receive error, such as a reset
  timed_out,  // the deadline passed, or the socket's own receive time-out
};

struct receive_outcome {
  std::size_t bytes = 0;  // received into the buffer, whatever the end
  receive_end end = receive_end::complete;
};

// Receives until `length` bytes have arrived, the stream ends, a receive fails or
// `deadline` passes (checked with poll before each receive).
receive_outcome receive_until(
    int fd, void *data, std::size_t length,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// Receives exactly length bytes; false on end of stream, an error or a time-out.
bool receive_exact(int fd, void *data, std::size_t length);

}  // namespace tarvik_test

#endif
