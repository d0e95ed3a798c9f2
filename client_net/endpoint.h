// A server's address, looked up once, and the numeric text of an address: what the
// command and the benchmarks need before they open a connection of their own.
#ifndef TARVIK_CLIENT_NET_ENDPOINT_H
#define TARVIK_CLIENT_NET_ENDPOINT_H

#include <netdb.h>
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>

namespace tarvik::client_net {

// The resolver's list of addresses, freed on every path.
struct address_list_free {
  void operator()(addrinfo *list) const { freeaddrinfo(list); }
};
using address_list = std::unique_ptr<addrinfo, address_list_free>;

struct endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;

  const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&address); }
};

enum class lookup { by_name, numeric_only };

// Resolves host and port to the first TCP address in the resolver's order. With
// numeric_only, a name is refused instead of looked up. Empty on failure, with the
// reason in *error ("cannot resolve HOST: ...").
std::optional<endpoint> resolve_endpoint(const std::string &host, int port, std::string *error,
                                         lookup how = lookup::by_name);

// The numeric text of an IPv4 or IPv6 address, without the port. A link-local IPv6
// address keeps its zone ("fe80::1%eth0"), or nothing could reach it. Empty for any
// other family.
std::string numeric_address(const sockaddr *address);

}  // namespace tarvik::client_net

#endif
