// The steps that the download and upload tests share around their transfer loops.
#ifndef TARVIK_MEASURE_TRANSFER_FRAME_H
#define TARVIK_MEASURE_TRANSFER_FRAME_H

#include <cstdint>

namespace tarvik {

// The argument and cancel checks at the entry of a throughput test, in their order.
// False with the message written when the test must not run.
bool throughput_arguments_ok(const char *host, int duration_ms);

// Selects the server, sets and publishes the phase, connects and sends the one-byte
// request, then sets the 20 ms transfer limits. Returns the socket, or -1 with the
// message written and nothing left open.
int open_transfer(const char *host, int port, int duration_ms, const char *phase,
                  unsigned char request);

// The end of a transfer whose time ran out or whose server closed: ends the connection,
// joins the progress thread, stores the rate in *result, publishes "complete" and makes
// the closing report under `phase`. Returns the rate in Mbit/s.
double finish_transfer(int fd, double start_us, int duration_ms, std::uint64_t total,
                       const char *phase, double *result);

// The end of a transfer that was cancelled or failed: writes the message, joins the
// progress thread, ends the connection and publishes "error". Returns -1.0.
double fail_transfer(int fd, const char *message);

}  // namespace tarvik

#endif
