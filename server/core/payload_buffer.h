// The bytes that every download streams: one read-only block of pseudo-random data,
// shared by all connections and all threads. Pseudo-random so that compression on the
// path cannot inflate a measurement; one block for all, so that what every send()
// copies from stays in the CPU's cache however many downloads run.
#ifndef TARVIK_SERVER_CORE_PAYLOAD_BUFFER_H
#define TARVIK_SERVER_CORE_PAYLOAD_BUFFER_H

#include <cstddef>
#include <span>

namespace tarvik::server {

inline constexpr std::size_t PAYLOAD_BYTES = 1 << 20;

// The block, filled on the first call (thread-safe) and never written again, so that
// every thread reads it without a lock.
std::span<const unsigned char> payload_block();

}  // namespace tarvik::server

#endif
