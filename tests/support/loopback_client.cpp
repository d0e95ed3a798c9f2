#include "loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>

namespace tarvik_test {

namespace {

bool set_option(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

bool set_time_outs(int fd, int timeout_ms) {
  timeval limit{};
  limit.tv_sec = timeout_ms / 1000;
  limit.tv_usec = (timeout_ms % 1000) * 1000;
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
}

bool prepare(int fd, const loopback_options &options) {
  return (options.segment_bytes <= 0 ||
          set_option(fd, IPPROTO_TCP, TCP_MAXSEG, options.segment_bytes)) &&
         (options.receive_buffer <= 0 ||
          set_option(fd, SOL_SOCKET, SO_RCVBUF, options.receive_buffer)) &&
         (options.timeout_ms <= 0 || set_time_outs(fd, options.timeout_ms)) &&
         (!options.no_delay || set_option(fd, IPPROTO_TCP, TCP_NODELAY, 1));
}

bool bind_source(int fd, const char *source) {
  sockaddr_in from{};
  from.sin_family = AF_INET;
  return ::inet_pton(AF_INET, source, &from.sin_addr) == 1 &&
         ::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) == 0;
}

bool connect_to(int fd, int port, bool ipv6) {
  if (ipv6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    return ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
}

}  // namespace

tarvik::unique_fd connect_loopback(int port, const loopback_options &options) {
  tarvik::unique_fd fd(::socket(options.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || !prepare(fd.get(), options) ||
      (options.source != nullptr && !bind_source(fd.get(), options.source)) ||
      !connect_to(fd.get(), port, options.ipv6)) {
    return tarvik::unique_fd();
  }
  return fd;
}

}  // namespace tarvik_test
