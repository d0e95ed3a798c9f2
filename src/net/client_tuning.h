// What the library chooses for its own connections: time-outs and their limits. The
// server knows nothing of these; what both ends share is in wire_protocol.h, and the
// limits that other programs must match (connect, ping reply) in client_limits.h.
#ifndef TARVIK_NET_CLIENT_TUNING_H
#define TARVIK_NET_CLIENT_TUNING_H

#include "client_limits.h"

namespace tarvik {

// Send and receive limit on throughput connections: bounds how long the client's loop
// can go without looking at the clock and the cancel flag.
inline constexpr int TRANSFER_TIMEOUT_US = 20000;

// TCP_NOTSENT_LOWAT of an upload: the most the kernel holds that it has not sent yet.
// The window (what is in flight) is not bounded by it, only the queue behind the
// window, so the round trip does not enter: ACKs move data from this queue into the
// window, and the queue must only not run dry before the loop is back with more. A
// sender blocked on a full queue is woken when half of it has gone; half of 1 MiB is
// 4 ms at a gigabit and 0.4 ms at 10 Gbit/s, against the microseconds the loop needs
// (loopback uploads of 35-40 Gbit/s measured the same with and without the bound). The
// 20 ms send limit does not enter either: a blocked send returns when there is room.
// On a 1 Mbit/s line the same queue is 8 s of sending; it never reaches the line after
// the test, since an upload ends with a reset that discards it.
inline constexpr int UPLOAD_UNSENT_LIMIT_BYTES = 1 << 20;

}  // namespace tarvik

#endif
