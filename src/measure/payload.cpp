/*
 * Fills the shared payload once, with the same bytes in each process.
 */
#include "measure/payload.h"

#include <cstdint>

#include "core/library_state.h"

namespace tarvik {

void prepare_payload() {
  if (state.payload_ready) return;
  std::uint32_t lcg = PAYLOAD_SEED;
  for (unsigned char &byte : state.payload) {
    lcg = lcg * 1664525u + 1013904223u;
    // Skips the lowest bits, which repeat soonest.
    byte = static_cast<unsigned char>((lcg >> 8) & 0xFFu);
  }
  state.payload_ready = 1;
}

}  // namespace tarvik
