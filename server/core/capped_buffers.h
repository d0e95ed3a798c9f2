// The socket buffers of a capped stream. A rate cap paces what the server moves; the
// kernel below it would still take in (and acknowledge) a whole autotuned receive
// buffer of an upload, or hold a whole send buffer of a download, at the cap's slow
// rate: a client then sees far more acknowledged than the cap lets through, and
// after it stops the server goes on reading or sending what is queued. A capped
// stream's buffer is therefore sized to its round trip plus a few hundredths of a
// second of the cap, about what a real line of that rate queues. Uncapped streams,
// and caps too high for a buffer a program may set (net.core.rmem_max, wmem_max) or,
// for an upload, higher than the receive buffer a socket starts with, keep the
// kernel's autotuning.
//
// An upload's receive buffer is small from the handshake on: it is set on the
// listening socket, whose buffer each accepted connection takes over and from which
// the kernel offers the first window. Made smaller only once the stream begins, the
// buffer would hold less than the first window the client was already offered; the
// kernel then drops the segments that arrive while it is over its buffer, and the
// client sends them again only after its retransmission time-out, a fifth of a second
// at least, at the very start of the test.
#ifndef TARVIK_SERVER_CORE_CAPPED_BUFFERS_H
#define TARVIK_SERVER_CORE_CAPPED_BUFFERS_H

#include <cstdint>

#include "server_clock.h"

namespace tarvik::server {

class capped_buffers {
 public:
  // What a download's send buffer holds beyond the round trip, as the kernel counts
  // the buffer (payload and its own overhead): what waits there is not yet the
  // client's, and 50 ms covers the pacer's turns many times over.
  static constexpr time_ns SEND_BUFFER_TIME = 50 * NS_PER_MS;
  // What an upload's receive buffer holds beyond twice the round trip. The client
  // counts as delivered whatever the kernel acknowledged, and that includes what
  // waits in this buffer for the paced reads: the window the kernel offers from it
  // is up to nine tenths of it, so 20 ms keeps a 2 s test within 1 % of the cap and
  // still covers the pacer's turns many times over. The round trip counts twice:
  // the kernel offers between half and nine tenths of a buffer as window, and the
  // window must hold at least the round trip at the cap, or the stream stays below.
  static constexpr time_ns RECEIVE_BUFFER_TIME = 20 * NS_PER_MS;
  // The smallest buffer set: a few full segments, well above the kernel's own
  // minimum (about 2 KiB to receive, 4 KiB to send), so that a stream at the lowest
  // cap still moves whole segments. Below about 3 Mbit/s it holds more than the
  // receive buffer time: at 1 Mbit/s a 2 s upload is acknowledged up to 1.5 % past
  // the cap.
  static constexpr std::uint64_t SMALLEST_BUFFER = 8 << 10;

  capped_buffers() = default;
  // rate_cap_mbps <= 0: no cap, nothing is ever set. largest_*: the most a program
  // may ask for (net.core.rmem_max and wmem_max). starting_receive: the receive
  // buffer a socket starts with (the middle value of net.ipv4.tcp_rmem), as the
  // kernel counts it.
  capped_buffers(double rate_cap_mbps, std::uint64_t largest_receive, std::uint64_t largest_send,
                 std::uint64_t starting_receive);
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

  // Whether connections start with a receive buffer sized here: a cap whose buffer
  // at no round trip is smaller than the one a socket starts with. A larger one keeps
  // autotuning, which follows the paced reads and offers less than such a buffer.
  bool sizes_receive() const;

  // For a listening socket of a capped server whose buffers are sized: clients get
  // SEGMENT_BYTES as the most they may send in one segment, and so does the server;
  // when sizes_receive(), every connection accepted from it starts with the receive
  // buffer of no round trip, so that the first window offered fits it.
  void size_listener(int socket) const;

  // Sets the receive buffer of an upload or the send buffer of a download that just
  // started, from the round trip the kernel has measured on it so far. An upload's
  // buffer only grows from the one its connection was accepted with (a longer round
  // trip needs more), up to the most that may be set: one that shrank would hold less
  // than the window already offered.
  void size_upload(int socket) const;
  void size_download(int socket) const;

 private:
  // The buffer that holds `time` of the cap, before the limit of what may be set;
  // the receive buffer for `rtt` before that limit.
  std::uint64_t holding(time_ns time) const;
  std::uint64_t wanted_receive(time_ns rtt) const;

  double bytes_per_s_ = 0.0;
  std::uint64_t largest_receive_ = 0;
  std::uint64_t largest_send_ = 0;
  std::uint64_t starting_receive_ = 0;
};

}  // namespace tarvik::server

#endif
