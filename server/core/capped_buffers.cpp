#include "capped_buffers.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <fstream>

namespace tarvik::server {

namespace {

// The `index`th number of a file of /proc/sys, 0 when unknown (then nothing is set).
std::uint64_t read_limit(const char *path, int index = 0) {
  std::ifstream file(path);
  std::uint64_t value = 0;
  for (int i = 0; i <= index; ++i) {
    if (!(file >> value)) {
      return 0;
    }
  }
  return value;
}

int current_buffer(int socket, int option) {
  int current = 0;
  socklen_t length = sizeof current;
  if (::getsockopt(socket, SOL_SOCKET, option, &current, &length) != 0) {
    return 0;
  }
  return current;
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

// `bytes`, or 0 when a program may not set that much. A program may ask for at most
// `largest` (the kernel then counts twice that); less than the cap needs would hold
// the stream below its cap, so such a stream keeps autotuning, which goes further.
std::uint64_t limited(std::uint64_t bytes, std::uint64_t largest) {
  return bytes > 2 * largest ? 0 : bytes;
}

}  // namespace

capped_buffers::capped_buffers(double rate_cap_mbps, std::uint64_t largest_receive,
                               std::uint64_t largest_send, std::uint64_t starting_receive)
    : bytes_per_s_(rate_cap_mbps > 0.0 && std::isfinite(rate_cap_mbps) ? rate_cap_mbps * 1e6 / 8.0
                                                                       : 0.0),
      largest_receive_(largest_receive),
      largest_send_(largest_send),
      starting_receive_(starting_receive) {}

capped_buffers capped_buffers::for_this_host(double rate_cap_mbps) {
  if (!(rate_cap_mbps > 0.0)) {
    return {};
  }
  return {rate_cap_mbps, read_limit("/proc/sys/net/core/rmem_max"),
          read_limit("/proc/sys/net/core/wmem_max"), read_limit("/proc/sys/net/ipv4/tcp_rmem", 1)};
}

std::uint64_t capped_buffers::holding(time_ns time) const {
  if (!(bytes_per_s_ > 0.0)) {
    return 0;
  }
  const double seconds =
      static_cast<double>(std::max<time_ns>(0, time)) / static_cast<double>(NS_PER_S);
  return static_cast<std::uint64_t>(
      std::max(bytes_per_s_ * seconds, static_cast<double>(SMALLEST_BUFFER)));
}

std::uint64_t capped_buffers::wanted_receive(time_ns rtt) const {
  return holding(2 * std::max<time_ns>(0, rtt) + RECEIVE_BUFFER_TIME);
}

std::uint64_t capped_buffers::receive_buffer(time_ns rtt) const {
  return limited(wanted_receive(rtt), largest_receive_);
}

std::uint64_t capped_buffers::send_buffer(time_ns rtt) const {
  return limited(holding(std::max<time_ns>(0, rtt) + SEND_BUFFER_TIME), largest_send_);
}

bool capped_buffers::sizes_receive() const {
  const std::uint64_t first = receive_buffer(0);
  return first > 0 && first < starting_receive_;
}

void capped_buffers::size_listener(int socket) const {
  if (receive_buffer(0) > 0 || send_buffer(0) > 0) {
    const int segment = SEGMENT_BYTES;
    (void)::setsockopt(socket, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  }
  if (sizes_receive()) {
    set_buffer(socket, SO_RCVBUF, receive_buffer(0));
  }
}

void capped_buffers::size_upload(int socket) const {
  // Not sized from the handshake on: the connection keeps autotuning.
  if (!sizes_receive()) {
    return;
  }
  const std::uint64_t grown = std::min(wanted_receive(measured_rtt(socket)), 2 * largest_receive_);
  const int current = current_buffer(socket, SO_RCVBUF);
  if (current > 0 && grown > static_cast<std::uint64_t>(current)) {
    set_buffer(socket, SO_RCVBUF, grown);
    // The kernel bounds the window by what it drew from the buffer at the handshake,
    // and a larger buffer does not move that bound: without this the window of a long
    // round trip would stay at the first buffer's and the stream below its cap.
    const int clamp = static_cast<int>(std::min<std::uint64_t>(grown, INT_MAX));
    (void)::setsockopt(socket, IPPROTO_TCP, TCP_WINDOW_CLAMP, &clamp, sizeof clamp);
  }
}

void capped_buffers::size_download(int socket) const {
  if (bytes_per_s_ > 0.0) {
    set_buffer(socket, SO_SNDBUF, send_buffer(measured_rtt(socket)));
  }
}

}  // namespace tarvik::server
