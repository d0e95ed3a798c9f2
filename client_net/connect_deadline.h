// A TCP connect with a deadline, for the programs beside the library that open their
// own connections (the command's prober, diagnosis and server choice, the benchmarks'
// clients): a non-blocking connect, then a wait that ends at the deadline or when a
// stop descriptor becomes readable. The library keeps its own, with its own messages.
#ifndef TARVIK_CLIENT_NET_CONNECT_DEADLINE_H
#define TARVIK_CLIENT_NET_CONNECT_DEADLINE_H

#include <chrono>
#include <initializer_list>

#include "endpoint.h"
#include "unique_fd.h"

namespace tarvik::client_net {

using steady = std::chrono::steady_clock;

// A non-blocking, close-on-exec TCP socket for the endpoint's family; invalid with
// errno on failure.
unique_fd stream_socket(const endpoint &to);

// Starts the connect on a non-blocking socket: 0 when it stands or is under way
// (EINPROGRESS), else the errno of the failure.
int start_connect(int fd, const endpoint &to);

// The outcome of a connect that was under way: 0 when it stands, else its errno
// (SO_ERROR). For a caller that waits for writability in its own loop.
int connect_error(int fd);

enum class connect_status { connected, failed, timed_out, stopped };

struct connect_outcome {
  connect_status status;
  int error = 0;  // the errno when failed
};

// Waits until the connect started on fd stands or fails, the deadline passes, or one of
// the stop descriptors is readable (an interrupt, a wake-up). A signal does not end the
// wait: it goes on for what is left of the time.
connect_outcome finish_connect(int fd, steady::time_point deadline,
                               std::initializer_list<int> stop_fds = {});

// stream_socket, start_connect and finish_connect in one: the socket, non-blocking,
// in *fd (left invalid when it could not be made).
connect_outcome connect_before(const endpoint &to, steady::time_point deadline, unique_fd *fd,
                               std::initializer_list<int> stop_fds = {});

}  // namespace tarvik::client_net

#endif
