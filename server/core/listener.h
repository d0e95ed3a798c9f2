// Listening sockets: which addresses to listen on, and one socket per worker on each
// address and port (SO_REUSEPORT), so that the kernel spreads new connections over
// the workers without any of them handing connections to another.
#ifndef TARVIK_SERVER_CORE_LISTENER_H
#define TARVIK_SERVER_CORE_LISTENER_H

#include <sys/socket.h>

#include <string>
#include <vector>

#include "unique_fd.h"

namespace tarvik::server {

struct listen_endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
  bool dual_stack = false;  // an IPv6 wildcard that also takes IPv4 connections
};

// Turns the configured address texts into endpoints. Numeric IPv4 addresses in full
// (dotted quads) and numeric IPv6 addresses are taken, the latter also in brackets
// ("[::1]"), and "localhost" (127.0.0.1, and ::1 where the kernel has IPv6); nothing
// is looked up, and anything else (a host name, "", "0") is an error. An empty list
// means every address, IPv4 and IPv6, through one dual-stack socket (IPv4 alone where
// the kernel has no IPv6).
bool resolve_listen_addresses(const std::vector<std::string> &texts,
                              std::vector<listen_endpoint> *out, std::string *error);

// The endpoint's address with the port set, for format_address (client_address.h):
// "127.0.0.1:9000", "[::1]:9000", "[::]:9000".
sockaddr_storage address_at_port(const listen_endpoint &endpoint, int port);

// Why listening sockets could not be bound: the errno (EADDRINUSE for a port in use)
// and "ADDRESS:PORT: reason" for the operator. Code 0 means no failure.
struct bind_error {
  int code = 0;
  std::string text;
  explicit operator bool() const { return code != 0; }
};

// The sockets of one endpoint and port, or why there are none.
struct listener_group {
  std::vector<unique_fd> sockets;  // empty on failure
  int port = 0;                    // the port bound: the one asked for, or the kernel's pick
  bind_error error;
};

// Binds `count` listening sockets that share endpoint:port, non-blocking and
// close-on-exec. Port 0 lets the kernel pick a free port. First makes sure that no
// other socket listens there already: without that check a second server of the same
// user would silently share the port (SO_REUSEPORT allows it). On failure nothing is
// kept.
listener_group bind_listeners(const listen_endpoint &endpoint, int port, int count);

}  // namespace tarvik::server

#endif
