#include "blocking_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace tarvik_test {

bool send_all(int fd, const void *data, std::size_t length) {
  const auto *bytes = static_cast<const unsigned char *>(data);
  std::size_t sent = 0;
  while (sent < length) {
    const ssize_t n = ::send(fd, bytes + sent, length - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A send time-out set on the socket arrives here too, as EAGAIN; part of the data may
      // already be sent.
      return false;
    }
  }
  return true;
}

namespace {

// Waits for fd to be readable until the deadline; false once it has passed.
bool readable_before(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watch{fd, POLLIN, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // let the receive report what is wrong
  }
}

}  // namespace

receive_outcome receive_until(int fd, void *data, std::size_t length,
                              std::chrono::steady_clock::time_point deadline) {
  auto *bytes = static_cast<unsigned char *>(data);
  const bool bounded = deadline != std::chrono::steady_clock::time_point::max();
  receive_outcome outcome;
  while (outcome.bytes < length) {
    if (bounded && !readable_before(fd, deadline)) {
      outcome.end = receive_end::timed_out;
      return outcome;
    }
    const ssize_t n = ::recv(fd, bytes + outcome.bytes, length - outcome.bytes, 0);
    if (n > 0) {
      outcome.bytes += static_cast<std::size_t>(n);
    } else if (n == 0) {
      outcome.end = receive_end::closed;
      return outcome;
    } else if (errno == EINTR) {
      continue;
    } else {
      outcome.end =
          (errno == EAGAIN || errno == EWOULDBLOCK) ? receive_end::timed_out : receive_end::failed;
      return outcome;
    }
  }
  return outcome;
}

bool receive_exact(int fd, void *data, std::size_t length) {
  return receive_until(fd, data, length).end == receive_end::complete;
}

}  // namespace tarvik_test
