#include "bench_net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "wire_protocol.h"

namespace tarvik::bench {

std::optional<endpoint> resolve_endpoint(const std::string &host, int port, std::string *error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo *list = nullptr;
  const std::string port_text = std::to_string(port);
  const int status = getaddrinfo(host.c_str(), port_text.c_str(), &hints, &list);
  if (status != 0 || list == nullptr) {
    *error = "cannot resolve ";
    *error += host;
    *error += ": ";
    *error += gai_strerror(status);
    if (list != nullptr) freeaddrinfo(list);
    return std::nullopt;
  }
  endpoint result;
  std::memcpy(&result.address, list->ai_addr, list->ai_addrlen);
  result.length = list->ai_addrlen;
  freeaddrinfo(list);
  return result;
}

std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void set_io_limits(int fd, int limit_ms) {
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
  unique_fd fd(socket(server.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return fd;
  set_io_limits(fd.get(), limit_ms);
  if (source != nullptr && source[0] != '\0') {
    const auto local = source_address(source);
    if (!local) {
      errno = EINVAL;
      return unique_fd();
    }
    if (!bind_source(fd.get(), *local)) return unique_fd();
  }
  int status;
  do {
    status = connect(fd.get(), reinterpret_cast<const sockaddr *>(&server.address), server.length);
  } while (status != 0 && errno == EINTR);
  if (status != 0) return unique_fd();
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
  const ping_request request = encode_ping_request(static_cast<std::uint64_t>(monotonic_ns() / 1000));
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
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
