// The throughput tests, download and upload: one frame around two small loops. The
// frame connects, sends the request, runs the progress reporter beside the loop and
// ends the test; a direction says what differs between the two.
#ifndef TARVIK_MEASURE_TRANSFER_H
#define TARVIK_MEASURE_TRANSFER_H

#include <cstdint>

#include "core/results.h"

namespace tarvik {

enum class loop_end { normal, cancelled, transfer_error };

// The measuring loop of one direction: moves data on fd until the library clock reaches
// end_us, the server closes (download) or the cancel flag is seen, keeping the byte
// total in *total and telling the progress reporter about it.
using transfer_loop = loop_end (*)(int fd, double end_us, std::uint64_t *total);

struct transfer_direction {
  const char *phase;              // the phase word and the reports' label
  unsigned char request;          // the one-byte request that starts the stream
  const char *loop_error;         // the message when the loop ends in a transfer error
  double result_record::*result;  // where the rate is stored
  // Runs once the connection is open, before the start time is read.
  void (*prepare)(int fd);
  transfer_loop loop;
  // The bytes that the result counts, read right when the loop has ended normally.
  std::uint64_t (*counted)(int fd, std::uint64_t total);
  // Ends the connection once the loop is over, whichever way it ended.
  void (*end)(int fd);
};

// The two directions, in download_loop.cpp and upload_loop.cpp; the frame and the two
// exported functions that run it are in transfer.cpp.
extern const transfer_direction download_direction;
extern const transfer_direction upload_direction;

}  // namespace tarvik

#endif
