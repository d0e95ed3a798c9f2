/*
 * Socket addresses are turned into counting keys, a loopback test and log text. Each of these
 * first asks ipv4_of(), so that an IPv4 client is treated alike whether its address arrives plain
 * or IPv4-mapped; the IPv6 branches see only what is left.
 */
#include "client_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace tarvik::server {

namespace {

bool is_v4_mapped(const in6_addr &a) { return IN6_IS_ADDR_V4MAPPED(&a); }

// The IPv4 address inside a sockaddr, in network order, if it holds one (plain or
// IPv4-mapped).
bool ipv4_of(const sockaddr_storage &address, in_addr *out) {
  if (address.ss_family == AF_INET) {
    *out = reinterpret_cast<const sockaddr_in &>(address).sin_addr;
    return true;
  }
  if (address.ss_family == AF_INET6) {
    const auto &a6 = reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr;
    if (is_v4_mapped(a6)) {
      // The last 4 of the 16 bytes hold the IPv4 address, already in network order, so they are
      // copied unswapped.
      std::memcpy(&out->s_addr, a6.s6_addr + 12, 4);
      return true;
    }
  }
  return false;
}

}  // namespace

address_key make_address_key(const sockaddr_storage &address) {
  address_key key;
  in_addr v4{};
  if (ipv4_of(address, &v4)) {
    key.bytes[10] = 0xff;
    key.bytes[11] = 0xff;
    std::memcpy(key.bytes.data() + 12, &v4.s_addr, 4);
  } else if (address.ss_family == AF_INET6) {
    const auto &a6 = reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr;
    // The last 8 bytes stay zero, so all hosts of one /64 get equal keys. Bytes 10 and 11 are zero
    // here and 0xff for IPv4, which keeps the two kinds apart.
    std::memcpy(key.bytes.data(), a6.s6_addr, 8);
  }
  return key;
}

bool make_network_key(const sockaddr_storage &address, address_key *key) {
  in_addr v4{};
  // A mapped address has family AF_INET6 too, so the family alone would not rule it out. The
  // caller's key is left untouched on false.
  if (ipv4_of(address, &v4) || address.ss_family != AF_INET6) {
    return false;
  }
  *key = address_key{};
  const auto &a6 = reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr;
  std::memcpy(key->bytes.data(), a6.s6_addr, 6);
  return true;
}

bool is_loopback(const sockaddr_storage &address) {
  in_addr v4{};
  if (ipv4_of(address, &v4)) {
    // In host order the top byte is the first octet: 0x7F000001 >> 24 is 127.
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    const auto &a6 = reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a6);
  }
  return false;
}

// The port is read by the socket's own family, since a mapped client keeps it in the IPv6
// structure although its address prints as IPv4. A family that is neither gives "?:0".
std::string format_address(const sockaddr_storage &address) {
  char text[INET6_ADDRSTRLEN] = "?";
  in_addr v4{};
  int port = 0;
  bool bracket = false;
  if (address.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
  } else if (address.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
  }
  if (ipv4_of(address, &v4)) {
    inet_ntop(AF_INET, &v4, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr, text,
              sizeof text);
    bracket = true;
  }
  std::string out;
  // Room for the longest result: 45 characters of address, two brackets, a colon and five digits
  // make 53, within 46 + 8 = 54.
  out.reserve(INET6_ADDRSTRLEN + 8);
  if (bracket) {
    out += '[';
  }
  out += text;
  if (bracket) {
    out += ']';
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

}  // namespace tarvik::server
