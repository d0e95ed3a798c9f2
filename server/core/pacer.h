// The per-stream rate cap. The stream may move one chunk (about a millisecond of data)
// ahead of its schedule and never more, so a capped stream goes out as an even train
// of small pieces instead of bursts followed by silence.
#ifndef TARVIK_SERVER_CORE_PACER_H
#define TARVIK_SERVER_CORE_PACER_H

#include <cstddef>
#include <cstdint>

#include "server_clock.h"

namespace tarvik::server {

class pacer {
 public:
  // rate_mbps <= 0: no cap.
  void start(double rate_mbps, time_ns now, std::uint64_t moved);

  bool active() const { return bytes_per_s_ > 0.0; }

  // Bytes the stream may move now, given the bytes it has moved in all. Credit that was
  // not used (the stream was blocked) is kept only up to a few chunks, so that a stream
  // that catches up does not exceed the cap by more than that.
  std::size_t allowance(time_ns now, std::uint64_t moved);

  // The smallest piece worth a system call, and when the stream may move one again.
  std::size_t chunk() const { return chunk_; }
  time_ns next_chunk_at(std::uint64_t moved) const;

 private:
  double bytes_per_s_ = 0.0;
  std::size_t chunk_ = 0;
  time_ns origin_ns_ = 0;
  std::uint64_t origin_bytes_ = 0;
};

}  // namespace tarvik::server

#endif
