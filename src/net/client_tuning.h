// What the library chooses for its own connections: time-outs and their limits. The
// server knows nothing of these; what both ends share is in wire_protocol.h.
#ifndef TARVIK_NET_CLIENT_TUNING_H
#define TARVIK_NET_CLIENT_TUNING_H

namespace tarvik {

inline constexpr int CONNECT_TIMEOUT_MS = 3000;
inline constexpr int PING_RECV_TIMEOUT_S = 2;

// Send and receive limit on throughput connections: bounds how long the client's loop
// can go without looking at the clock and the cancel flag.
inline constexpr int TRANSFER_TIMEOUT_US = 20000;

}  // namespace tarvik

#endif
