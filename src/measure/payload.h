// The data that every upload sends: 64 KiB from a linear congruential generator, made
// once per process.
#ifndef TARVIK_MEASURE_PAYLOAD_H
#define TARVIK_MEASURE_PAYLOAD_H

namespace tarvik {

inline constexpr unsigned PAYLOAD_SEED = 0x12345678u;

// Fills state.payload on the first call; later calls do nothing.
void prepare_payload();

}  // namespace tarvik

#endif
