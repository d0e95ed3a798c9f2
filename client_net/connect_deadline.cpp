#include "connect_deadline.h"

#include <netinet/in.h>
#include <poll.h>

#include <cerrno>

namespace tarvik::client_net {

namespace {

// The connection's descriptor and at most this many stop descriptors.
constexpr std::size_t MAX_STOP_FDS = 3;

}  // namespace

unique_fd stream_socket(const endpoint &to) {
  return unique_fd(
      socket(to.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
}

int start_connect(int fd, const endpoint &to) {
  if (connect(fd, to.get(), to.length) == 0 || errno == EINPROGRESS) return 0;
  return errno;
}

int connect_error(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

connect_outcome finish_connect(int fd, steady::time_point deadline,
                               std::initializer_list<int> stop_fds) {
  pollfd waiting[1 + MAX_STOP_FDS] = {{fd, POLLOUT, 0}};
  nfds_t count = 1;
  for (const int stop : stop_fds) {
    if (count > MAX_STOP_FDS) break;
    waiting[count++] = {stop, POLLIN, 0};
  }
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
    if (left <= 0) return {connect_status::timed_out};
    const int ready = poll(waiting, count, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return {connect_status::failed, errno};
    if (ready == 0) continue;  // the deadline is checked at the top
    for (nfds_t i = 1; i < count; ++i) {
      if (waiting[i].revents != 0) return {connect_status::stopped};
    }
    const int error = connect_error(fd);
    if (error != 0) return {connect_status::failed, error};
    return {connect_status::connected};
  }
}

connect_outcome connect_before(const endpoint &to, steady::time_point deadline, unique_fd *fd,
                               std::initializer_list<int> stop_fds) {
  *fd = stream_socket(to);
  if (!*fd) return {connect_status::failed, errno};
  if (const int error = start_connect(fd->get(), to); error != 0) {
    return {connect_status::failed, error};
  }
  return finish_connect(fd->get(), deadline, stop_fds);
}

}  // namespace tarvik::client_net
