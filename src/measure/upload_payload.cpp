/*
 * Generates the upload bytes from a fixed seed, so every process sends the same sequence.
 */
#include "measure/upload_payload.h"

#include <cstdint>

namespace tarvik {

constinit upload_payload upload_data{};

void prepare_payload() {
  if (upload_data.payload_ready) return;
  std::uint32_t lcg = PAYLOAD_SEED;
  for (unsigned char &byte : upload_data.payload) {
    lcg = lcg * 1664525u + 1013904223u;
    // The lowest bits of such a generator repeat quickly, so bits 8 to 15 are used.
    byte = static_cast<unsigned char>((lcg >> 8) & 0xFFu);
  }
  upload_data.payload_ready = 1;
}

}  // namespace tarvik
