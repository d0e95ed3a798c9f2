// What a stream's socket still holds in the kernel, and what its client has taken.
// The one place that asks the kernel: the stall rule, the end of a stream and the
// record of what a download delivered all count through it.
#ifndef TARVIK_SERVER_CORE_SOCKET_QUEUE_H
#define TARVIK_SERVER_CORE_SOCKET_QUEUE_H

#include <cstdint>

#include "connection.h"

namespace tarvik::server {

// Bytes written into the socket that the client has not acknowledged yet: in flight
// or not sent at all (SIOCOUTQ). 0 when the kernel cannot say.
std::uint64_t unacknowledged_bytes(int socket);

// Bytes received that nobody has read yet (SIOCINQ). 0 when the kernel cannot say.
std::uint64_t unread_bytes(int socket);

// What a stream has delivered so far: for a download, the bytes its client has
// acknowledged (what was written less what is still queued), not what was written,
// which a full send queue would count long before the client has it; for an
// upload, the bytes the server received. Other exchanges: their bytes.
std::uint64_t delivered_bytes(const connection &c);

// Whether a download's data waits on the line rather than on its client: the client's
// window is open (it advertises room, and no probe of a shut window is out) and data
// sent waits for its acknowledgement, as on a lossy or slow line in retransmission
// back-off, or through an outage. A client that stops reading shuts its window, and
// then nothing is in flight. False when the kernel cannot say.
bool waits_on_line(int socket);
// Whether a download's client leaves at most two segments of room in its window, or
// the kernel probes a shut one: the client holds what it was sent rather than taking
// it. A client that reads opens its window as it takes, however slow its line; one
// that asked for a tiny receive buffer and never reads keeps a segment or two of room
// that its kernel does not take. False when the kernel cannot say.
bool window_nearly_shut(int socket);

// The segments the socket has received out of order so far (0 when the kernel cannot
// say). An upload whose count rises while the bytes read do not gets its data behind a
// hole: the line delivers, and the segment that fills the hole waits behind a router
// queue or a retransmission back-off. A client that sends nothing adds none.
std::uint32_t out_of_order_segments(int socket);

// Whether closing the socket now would leave data queued in the kernel, to be sent
// (or, for data received and not read, answered by the kernel) after the slot is free.
bool holds_queued_data(int socket);

// Makes the next close() a reset that throws away whatever is queued
// (SO_LINGER {1, 0}), so that no orphan socket outlives its slot holding kernel
// memory for as long as its client keeps its window shut.
void reset_on_close(int socket);

}  // namespace tarvik::server

#endif
