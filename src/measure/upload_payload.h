// The data that every upload sends: 64 KiB from a linear congruential generator, made
// once per process.
#ifndef TARVIK_MEASURE_UPLOAD_PAYLOAD_H
#define TARVIK_MEASURE_UPLOAD_PAYLOAD_H

#include <cstddef>

namespace tarvik {

inline constexpr unsigned PAYLOAD_SEED = 0x12345678u;
inline constexpr std::size_t PAYLOAD_SIZE = 65536;

struct upload_payload {
  unsigned char payload[PAYLOAD_SIZE];
  int payload_ready;
};

// Touched only by the thread that runs an upload; filled once, never changed after.
extern upload_payload upload_data;

// Fills upload_data.payload on the first call; later calls do nothing.
void prepare_payload();

}  // namespace tarvik

#endif
