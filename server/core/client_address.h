// What the server knows about a client's address: the text for the log, and the key
// under which its connections are counted.
#ifndef TARVIK_SERVER_CORE_CLIENT_ADDRESS_H
#define TARVIK_SERVER_CORE_CLIENT_ADDRESS_H

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>

namespace tarvik::server {

// 16 bytes: an IPv6 address, with IPv4 clients in their IPv4-mapped form so that the
// same client counts once whether it came in over an IPv4 or a dual-stack socket.
// IPv6 clients are counted per /64 network, since one subscriber usually holds a
// whole /64 and could otherwise step around the per-address limit.
struct address_key {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const address_key &) const = default;
};

address_key make_address_key(const sockaddr_storage &address);

// The wider network an IPv6 client belongs to, its /48 (what a site is usually given:
// 65,536 /64s), for the second, larger limit beside the per-address one. False for
// IPv4 clients, which have no such limit: behind a carrier's NAT a whole town may
// share a /24.
bool make_network_key(const sockaddr_storage &address, address_key *key);

// 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool is_loopback(const sockaddr_storage &address);

// "192.0.2.1:5000" or "[2001:db8::1]:5000"; IPv4-mapped addresses are shown as IPv4.
std::string format_address(const sockaddr_storage &address);

}  // namespace tarvik::server

#endif
