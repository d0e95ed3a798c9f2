#include "socket_queue.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

namespace tarvik::server {

namespace {

std::uint64_t queue_size(int socket, unsigned long request) {
  int bytes = 0;
  if (::ioctl(socket, request, &bytes) != 0 || bytes < 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(bytes);
}

}  // namespace

std::uint64_t unacknowledged_bytes(int socket) { return queue_size(socket, SIOCOUTQ); }

std::uint64_t unread_bytes(int socket) { return queue_size(socket, SIOCINQ); }

std::uint64_t delivered_bytes(const connection &c) {
  if (c.state != phase::download && c.state != phase::draining) {
    return c.bytes;
  }
  // The server writes nothing on a download but its stream, so everything queued is
  // stream data that the client has not taken; once the end of stream is queued
  // (draining), it counts as one more byte until it is acknowledged.
  std::uint64_t queued = unacknowledged_bytes(c.socket.get());
  if (c.state == phase::draining && queued > 0) {
    --queued;
  }
  return c.bytes - std::min(c.bytes, queued);
}

bool waits_on_line(int socket) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_rcv_rtt)) {
    return false;
  }
  // The client's window as it last advertised it, where the kernel reports it (older
  // kernels do not: then an outstanding probe of a shut window is all there is to see).
  const bool window_known = length >= offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd;
  const bool window_open = info.tcpi_probes == 0 && (!window_known || info.tcpi_snd_wnd > 0);
  return window_open && info.tcpi_unacked > 0;
}

std::uint32_t out_of_order_segments(int socket) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_rcv_ooopack) + sizeof info.tcpi_rcv_ooopack) {
    return 0;
  }
  return info.tcpi_rcv_ooopack;
}

bool window_nearly_shut(int socket) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd) {
    return false;
  }
  return info.tcpi_probes > 0 || info.tcpi_snd_wnd <= 2 * info.tcpi_snd_mss;
}

bool holds_queued_data(int socket) {
  return unacknowledged_bytes(socket) > 0 || unread_bytes(socket) > 0;
}

void reset_on_close(int socket) {
  const linger abort_on_close{1, 0};
  (void)::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
}

}  // namespace tarvik::server
