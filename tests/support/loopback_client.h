// The one loopback client of the C++ tests: a blocking TCP connection to a port on
// 127.0.0.1 (or ::1), with the socket options a test asks for set before it connects.
#ifndef TARVIK_TESTS_SUPPORT_LOOPBACK_CLIENT_H
#define TARVIK_TESTS_SUPPORT_LOOPBACK_CLIENT_H

#include "unique_fd.h"

namespace tarvik_test {

struct loopback_options {
  bool ipv6 = false;
  // Send and receive time-outs, so that no test can hang on the socket; 0 sets none.
  int timeout_ms = 0;
  // TCP_NODELAY, as a prober sends its small requests.
  bool no_delay = false;
  // TCP_MAXSEG and SO_RCVBUF when above 0 (a client on a real link: full Ethernet
  // segments, a small receive buffer).
  int segment_bytes = 0;
  int receive_buffer = 0;
  // A loopback address of IPv4 to connect from ("127.0.3.1"), for a client that stands
  // for another host; nullptr leaves the choice to the kernel.
  const char *source = nullptr;
};

// The connected socket, or an empty owner when a step failed (the connect refused,
// the source address not bound, a time-out not set).
tarvik::unique_fd connect_loopback(int port, const loopback_options &options = {});

}  // namespace tarvik_test

#endif
