#include "capped_buffers.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <fstream>

namespace tarvik::server {

namespace {

std::uint64_t read_limit(const char *path) {
  std::ifstream file(path);
  std::uint64_t value = 0;
  if (!(file >> value)) {
    return 0;  // unknown: nothing is set
  }
  return value;
}

// The smoothed round trip the kernel has measured so far (from the handshake on),
// or 0 when it cannot say.
time_ns measured_rtt(int socket) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
    return 0;
  }
  return static_cast<time_ns>(info.tcpi_rtt) * 1000;
}

void set_buffer(int socket, int option, std::uint64_t kernel_bytes) {
  if (kernel_bytes == 0) {
    return;
  }
  // The kernel doubles what it is given.
  const int asked = static_cast<int>(kernel_bytes / 2);
  (void)::setsockopt(socket, SOL_SOCKET, option, &asked, sizeof asked);
}

}  // namespace

capped_buffers::capped_buffers(double rate_cap_mbps, std::uint64_t largest_receive, std::uint64_t largest_send)
    : bytes_per_s_(rate_cap_mbps > 0.0 && std::isfinite(rate_cap_mbps) ? rate_cap_mbps * 1e6 / 8.0 : 0.0),
      largest_receive_(largest_receive),
      largest_send_(largest_send) {}

capped_buffers capped_buffers::for_this_host(double rate_cap_mbps) {
  if (!(rate_cap_mbps > 0.0)) {
    return {};
  }
  return {rate_cap_mbps, read_limit("/proc/sys/net/core/rmem_max"), read_limit("/proc/sys/net/core/wmem_max")};
}

std::uint64_t capped_buffers::buffer(time_ns rtt, std::uint64_t largest) const {
  if (!(bytes_per_s_ > 0.0)) {
    return 0;
  }
  const double seconds = static_cast<double>(std::max<time_ns>(0, rtt) + BUFFER_TIME) / static_cast<double>(NS_PER_S);
  const double bytes = std::max(bytes_per_s_ * seconds, static_cast<double>(SMALLEST_BUFFER));
  // A program may ask for at most `largest` (the kernel then counts twice that);
  // less than the cap needs would hold the stream below its cap, so such a stream
  // keeps autotuning, which goes further.
  if (bytes > 2.0 * static_cast<double>(largest)) {
    return 0;
  }
  return static_cast<std::uint64_t>(bytes);
}

std::uint64_t capped_buffers::receive_buffer(time_ns rtt) const { return buffer(rtt, largest_receive_); }

std::uint64_t capped_buffers::send_buffer(time_ns rtt) const { return buffer(rtt, largest_send_); }

void capped_buffers::size_listener(int socket) const {
  if (receive_buffer(0) > 0 || send_buffer(0) > 0) {
    const int segment = SEGMENT_BYTES;
    (void)::setsockopt(socket, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  }
}

void capped_buffers::size_upload(int socket) const {
  if (!(bytes_per_s_ > 0.0)) {
    return;
  }
  // Never more than the connection starts with: at a high cap a fixed buffer that
  // large would let the client see more acknowledged than autotuning, which follows
  // the paced reads, would ever offer.
  const std::uint64_t wanted = receive_buffer(measured_rtt(socket));
  int current = 0;
  socklen_t length = sizeof current;
  if (::getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &current, &length) == 0 && current > 0 &&
      wanted < static_cast<std::uint64_t>(current)) {
    set_buffer(socket, SO_RCVBUF, wanted);
  }
}

void capped_buffers::size_download(int socket) const {
  if (bytes_per_s_ > 0.0) {
    set_buffer(socket, SO_SNDBUF, send_buffer(measured_rtt(socket)));
  }
}

}  // namespace tarvik::server
