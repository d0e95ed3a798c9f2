#include "payload_buffer.h"

#include <cstdint>
#include <cstring>

namespace tarvik::server {

namespace {

// splitmix64: fast, and its output does not compress.
std::uint64_t next_random(std::uint64_t &state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

struct payload_storage {
  alignas(4096) unsigned char bytes[PAYLOAD_BYTES];

  payload_storage() {
    std::uint64_t state = 0x74617276696BULL;
    for (std::size_t i = 0; i < PAYLOAD_BYTES; i += sizeof(std::uint64_t)) {
      const std::uint64_t word = next_random(state);
      std::memcpy(bytes + i, &word, sizeof word);
    }
  }
};

}  // namespace

std::span<const unsigned char> payload_block() {
  // A function-local static is initialised once even when several workers race here.
  static const payload_storage storage;
  return {storage.bytes, PAYLOAD_BYTES};
}

}  // namespace tarvik::server
