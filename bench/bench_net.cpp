#include "bench_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "connect_deadline.h"
#include "wire_protocol.h"

namespace tarvik::bench {

std::optional<endpoint> resolve_server(const char *program, const std::string &host, int port) {
  std::string error;
  std::optional<endpoint> server = resolve_endpoint(host, port, &error);
  if (!server) std::fprintf(stderr, "%s: %s\n", program, error.c_str());
  return server;
}

std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void set_io_limits(int fd, int limit_ms) {
  // tv_usec must stay below one million, hence the split: 1500 ms becomes 1 s and 500000 us. A
  // limit of 0 means no time-out at all.
  const timeval limit{limit_ms / 1000, (limit_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

std::optional<sockaddr_in> source_address(const char *source) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (inet_pton(AF_INET, source, &local.sin_addr) != 1) return std::nullopt;
  return local;
}

bool bind_source(int fd, const sockaddr_in &local) {
  // Lets the kernel pick the port at connect time, from the whole four-tuple space,
  // instead of reserving a port per source address at bind time.
  const int one = 1;
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  return bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0;
}

unique_fd connect_with_limit(const endpoint &server, int limit_ms, const char *source) {
  const auto deadline = client_net::steady::now() + std::chrono::milliseconds(limit_ms);
  unique_fd fd = client_net::stream_socket(server);
  if (!fd) return fd;
  // Null and empty text both mean no binding, so the result of loopback_source can be passed
  // straight in.
  if (source != nullptr && source[0] != '\0') {
    const auto local = source_address(source);
    if (!local) {
      errno = EINVAL;
      return unique_fd();
    }
    if (!bind_source(fd.get(), *local)) return unique_fd();
  }
  int error = client_net::start_connect(fd.get(), server);
  // A return of 0 does not yet mean connected: finish_connect waits out the rest of the deadline,
  // which has been running since before the socket was made.
  if (error == 0) {
    const client_net::connect_outcome outcome = client_net::finish_connect(fd.get(), deadline);
    if (outcome.status == client_net::connect_status::timed_out) error = ETIMEDOUT;
    if (outcome.status == client_net::connect_status::failed) error = outcome.error;
  }
  if (error != 0) {
    errno = error;
    return unique_fd();
  }
  // Blocking from here on, each send and receive bounded by the same limit.
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  set_io_limits(fd.get(), limit_ms);
  return fd;
}

void tune_like_library(int fd, int buffer_bytes) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (buffer_bytes > 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
  }
}

bool exchange_probe(int fd) {
  const ping_request request =
      encode_ping_request(static_cast<std::uint64_t>(monotonic_ns() / 1000));
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return false;
  }
  unsigned char reply[PING_REPLY_SIZE];
  return receive_exact(fd, reply, sizeof reply);
}

std::string loopback_source(int index, int count) {
  if (count <= 0) return {};
  // 127.0.0.1 .. 127.0.(count): the whole of 127/8 is loopback, so these need no set-up.
  const int n = index % count + 1;
  char text[32];
  std::snprintf(text, sizeof text, "127.0.%d.%d", n / 256, n % 256);
  return text;
}

void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::string failure_name(const char *step, int error) {
  // Null for a number the C library has no name for; the number itself then goes into the text, so
  // that distinct errors keep distinct keys.
  const char *name = strerrorname_np(error);
  char text[64];
  if (name != nullptr) {
    std::snprintf(text, sizeof text, "%s %s", step, name);
  } else {
    std::snprintf(text, sizeof text, "%s errno %d", step, error);
  }
  return text;
}

}  // namespace tarvik::bench
