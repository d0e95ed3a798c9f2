// The socket buffers of a capped stream. A rate cap paces what the server moves; the
// kernel below it would still take in (and acknowledge) a whole autotuned receive
// buffer of an upload, or hold a whole send buffer of a download, at the cap's slow
// rate: a client then sees far more acknowledged than the cap lets through, and
// after it stops the server goes on reading or sending what is queued. A capped
// stream's buffer is therefore sized to the round trip plus BUFFER_TIME of the cap,
// about what a real line of that rate queues. Uncapped streams, and caps too high
// for a buffer a program may set (net.core.rmem_max, wmem_max), keep the kernel's
// autotuning.
#ifndef TARVIK_SERVER_CORE_CAPPED_BUFFERS_H
#define TARVIK_SERVER_CORE_CAPPED_BUFFERS_H

#include <cstdint>

#include "server_clock.h"

namespace tarvik::server {

class capped_buffers {
 public:
  // What the buffer holds beyond the round trip, as the kernel counts the buffer
  // (payload and its own overhead). The window the kernel offers from it is up to
  // nine tenths of it: at 100 ms, a 1 s upload would be acknowledged 9 % past the
  // cap, and the first tenths of a second half as much again; 50 ms keeps a 1 s
  // test within 5 % and still covers the pacer's turns many times over.
  static constexpr time_ns BUFFER_TIME = 50 * NS_PER_MS;
  // The smallest buffer set: a few full segments, well above the kernel's own
  // minimum (about 2 KiB to receive, 4 KiB to send), so that a stream at the lowest
  // cap still moves whole segments.
  static constexpr std::uint64_t SMALLEST_BUFFER = 8 << 10;

  capped_buffers() = default;
  // rate_cap_mbps <= 0: no cap, nothing is ever set. largest_*: the most a program
  // may ask for (net.core.rmem_max and wmem_max).
  capped_buffers(double rate_cap_mbps, std::uint64_t largest_receive, std::uint64_t largest_send);
  // The same with this host's limits, read once.
  static capped_buffers for_this_host(double rate_cap_mbps);

  // The buffer, as the kernel counts it, for a stream whose round trip is `rtt`;
  // 0: left to autotuning (no cap, or more than may be set).
  std::uint64_t receive_buffer(time_ns rtt) const;
  std::uint64_t send_buffer(time_ns rtt) const;

  // The segment size a capped server offers its clients (Ethernet's, timestamps
  // included): a small buffer must hold a few segments, and loopback's 64 KiB ones
  // would leave its window below one segment, so that a client sends only when the
  // kernel probes the window, far below the cap.
  static constexpr int SEGMENT_BYTES = 1460;

  // For a listening socket of a capped server whose buffers are sized: clients get
  // SEGMENT_BYTES as the most they may send in one segment, and so does the server.
  void size_listener(int socket) const;

  // Sets the receive buffer of an upload (only ever smaller than the one it started
  // with) or the send buffer of a download that just started, from the round trip
  // the kernel has measured on it so far.
  void size_upload(int socket) const;
  void size_download(int socket) const;

 private:
  std::uint64_t buffer(time_ns rtt, std::uint64_t largest) const;

  double bytes_per_s_ = 0.0;
  std::uint64_t largest_receive_ = 0;
  std::uint64_t largest_send_ = 0;
};

}  // namespace tarvik::server

#endif
