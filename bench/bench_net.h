// Socket helpers shared by the benchmark's load generators and minimal clients. They do
// only what every one of those programs needs, so that what a program measures is its
// own loop and not set-up code.
#ifndef TARVIK_BENCH_BENCH_NET_H
#define TARVIK_BENCH_BENCH_NET_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "blocking_io.h"
#include "client_limits.h"
#include "endpoint.h"
#include "unique_fd.h"

namespace tarvik::bench {

using tarvik::unique_fd;

// The library's waits for a connection and for a probe's reply, kept by the benchmark's
// clients so that they give up where the library would.
inline constexpr int CONNECT_LIMIT_MS = tarvik::CONNECT_TIMEOUT_MS;
inline constexpr int PROBE_REPLY_LIMIT_S = tarvik::PING_RECV_TIMEOUT_S;
// A fixed socket buffer size that the load benchmark's clients may ask for (the library
// itself leaves both buffers to the kernel's autotuning).
inline constexpr int SOCKET_BUFFER_BYTES = 1048576;

// A resolved server address, looked up once before any timing starts, with the same
// lookup as the command's (client_net/endpoint.h).
using tarvik::client_net::endpoint;
using tarvik::client_net::resolve_endpoint;

// The server's address, looked up once; when it cannot be, says why on stderr after the
// program's name ("tarvik-bench-upload-load: ...") and gives nothing.
std::optional<endpoint> resolve_server(const char *program, const std::string &host, int port);

// The monotonic clock in nanoseconds.
std::int64_t monotonic_ns();

// The IPv4 address of a numeric text such as "127.0.0.2"; empty when it is not one.
std::optional<sockaddr_in> source_address(const char *source);

// Binds fd to the IPv4 address local, leaving the port to connect. False with errno on
// failure.
bool bind_source(int fd, const sockaddr_in &local);

// A blocking TCP connection with the given limit on connect, send and receive: the
// connect is the command's connect with a deadline (client_net/connect_deadline.h),
// the socket is blocking once it stands. If source is not empty, the socket is bound to
// that IPv4 address first, so that load can come from several loopback addresses. An
// invalid descriptor on failure, with errno telling why (ETIMEDOUT past the limit).
unique_fd connect_with_limit(const endpoint &server, int limit_ms, const char *source);

// No Nagle delay, as the library's connections have, and buffer_bytes asked for each
// socket buffer; 0 leaves both to the kernel's autotuning, as the library itself does.
void tune_like_library(int fd, int buffer_bytes);

// Send and receive limits in milliseconds, as SO_SNDTIMEO and SO_RCVTIMEO.
void set_io_limits(int fd, int limit_ms);

// The one blocking send-all and receive-exact loop of the tree (MSG_NOSIGNAL; false on
// an error, the end of the stream or a time-out).
using tarvik_test::receive_exact;
using tarvik_test::send_all;

// Sends the 9-byte probe and waits for the 8-byte reply on a connected socket.
bool exchange_probe(int fd);

// The n-th of `count` loopback source addresses 127.0.0.1, 127.0.0.2, ...; an empty
// text when count is 0 or less (no binding).
std::string loopback_source(int index, int count);

// Raises the soft limit on open descriptors to the hard limit, for programs that hold
// thousands of connections.
void raise_descriptor_limit();

// A step and the name of an errno value ("connect ECONNREFUSED"), the key of the error
// counts in reports.
std::string failure_name(const char *step, int error);

}  // namespace tarvik::bench

#endif
