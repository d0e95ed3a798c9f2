// The bytes that every download streams: one read-only block of pseudo-random data,
// shared by all connections and all threads. Pseudo-random so that compression on the
// path cannot inflate a measurement; page-aligned so that vmsplice hands whole pages
// to the kernel.
#ifndef TARVIK_SERVER_CORE_PAYLOAD_BUFFER_H
#define TARVIK_SERVER_CORE_PAYLOAD_BUFFER_H

#include <cstddef>
#include <span>

namespace tarvik::server {

inline constexpr std::size_t PAYLOAD_BYTES = 1 << 20;

// The block, filled on the first call (thread-safe) and never written again. Pages
// given to the kernel by vmsplice stay referenced after the call returns, which is only
// safe because nothing ever writes to this block.
std::span<const unsigned char> payload_block();

}  // namespace tarvik::server

#endif
