#include "net/connect_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "core/library_clock.h"
#include "core/library_state.h"
#include "core/messages.h"
#include "net/client_tuning.h"
#include "unique_fd.h"

namespace tarvik {

namespace {

enum class wait_outcome { connected, failed, timed_out };

// The resolver's list, freed on every way out.
struct address_list_free {
  void operator()(addrinfo *list) const { freeaddrinfo(list); }
};
using address_list = std::unique_ptr<addrinfo, address_list_free>;

void set_nonblocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return;
  fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

// Waits for a pending connect. poll, unlike select, has no limit on descriptor numbers.
// A signal does not end the wait: it goes on for what is left of the limit, since an
// interruption is not a time-out.
wait_outcome wait_for_connect(int fd) {
  const double deadline_us = monotonic_us() + CONNECT_TIMEOUT_MS * 1000.0;
  for (;;) {
    const double left_us = deadline_us - monotonic_us();
    if (left_us <= 0) return wait_outcome::timed_out;
    pollfd pfd{fd, POLLOUT, 0};
    const int ready = poll(&pfd, 1, static_cast<int>((left_us + 999.0) / 1000.0));
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1) return wait_outcome::timed_out;

    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      return wait_outcome::failed;
    }
    return wait_outcome::connected;
  }
}

// The buffer sizes are left to the kernel on purpose. Setting SO_SNDBUF or SO_RCVBUF
// turns the kernel's autotuning off for that socket and fixes the buffer, capped at
// net.core.[rw]mem_max, so that a long fast path is then limited by the window and not
// by the link: a fixed 1 MiB holds one stream to about 540 Mbit/s at 20 ms round trip.
// Autotuning grows each buffer up to the tcp_rmem/tcp_wmem maximum as the path needs.
void tune_connected(int fd) {
  set_nonblocking(fd, false);
  // The result is not checked: a socket without it still measures.
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

int connect_server(const char *host, int port) {
  char port_text[16];
  std::snprintf(port_text, sizeof port_text, "%d", port);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo *raw = nullptr;
  const int status = getaddrinfo(host, port_text, &hints, &raw);
  const address_list list(raw);
  if (status != 0) {
    set_error(MSG_DNS_FAILED);
    return -1;
  }

  for (const addrinfo *ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    // Close-on-exec: a program that the host starts during a test must not inherit the
    // connection, or the server would not see the client close it.
    unique_fd fd(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) continue;
    set_nonblocking(fd.get(), true);

    if (connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS && errno != EAGAIN) continue;
      const wait_outcome outcome = wait_for_connect(fd.get());
      if (outcome == wait_outcome::failed) continue;
      if (outcome == wait_outcome::timed_out) {
        set_error_format(MSG_CONNECT_TIMEOUT, CONNECT_TIMEOUT_MS, host, port);
        return -1;
      }
    }
    tune_connected(fd.get());
    return fd.release();
  }

  set_error_format(MSG_CONNECT_FAILED, host, port);
  return -1;
}

void end_connection(int fd) {
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

void abort_connection(int fd) {
  // A zero linger time makes close() discard the send queue and send a reset. No
  // shutdown before it: that would queue a FIN behind the data and let the kernel push
  // more of it out in the moment before the close.
  const linger discard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &discard, sizeof discard);
  close(fd);
}

}  // namespace tarvik
