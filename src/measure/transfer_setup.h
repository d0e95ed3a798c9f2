// Steps that the download and upload tests share around their transfer loops.
#ifndef TARVIK_MEASURE_TRANSFER_SETUP_H
#define TARVIK_MEASURE_TRANSFER_SETUP_H

namespace tarvik {

// The argument and cancel checks at the entry of a throughput test, in their order.
// False with the message written when the test must not run.
bool throughput_arguments_ok(const char *host, int duration_ms);

// Selects the server, sets and publishes the phase, connects and sends the one-byte
// request, then sets the 20 ms transfer limits. Returns the socket, or -1 with the
// message written and nothing left open.
int open_transfer(const char *host, int port, int duration_ms, const char *phase,
                  unsigned char request);

// Elapsed seconds of a finished transfer; the nominal length when the clock shows none.
double transfer_seconds(double start_us, int duration_ms);

}  // namespace tarvik

#endif
