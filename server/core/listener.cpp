/*
 * Turns listen addresses written as text into socket addresses, then opens listening sockets on
 * them. Resolving settles family, address and duplicates without choosing a port; the port is
 * filled into a copy of the endpoint at bind time, so one endpoint can serve several ports.
 * Binding first tests the port with a throwaway socket, which also settles a port of 0, then opens
 * the requested number of sockets sharing that port. No state is kept between calls, and failures
 * come back as values with a text for the operator.
 */
#include "listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "client_address.h"

namespace tarvik::server {

namespace {

// The kernel caps this at net.core.somaxconn; asking for more costs nothing.
constexpr int LISTEN_BACKLOG = 65535;

// Any family other than AF_INET is treated as IPv6. The port must lie in 0 to 65535, since the
// cast keeps only the low 16 bits.
void set_port(sockaddr_storage &address, int port) {
  const auto net_port = htons(static_cast<std::uint16_t>(port));
  if (address.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in &>(address).sin_port = net_port;
  } else {
    reinterpret_cast<sockaddr_in6 &>(address).sin6_port = net_port;
  }
}

int port_of(const sockaddr_storage &address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
}

// Opening a socket is the test: it shows that the kernel supports IPv6, not that an IPv6 address
// is configured.
bool ipv6_available() {
  const unique_fd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return probe.valid();
}

listen_endpoint wildcard(int family, bool dual_stack) {
  listen_endpoint endpoint;
  endpoint.address.ss_family = static_cast<sa_family_t>(family);
  endpoint.length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (family == AF_INET) {
    reinterpret_cast<sockaddr_in &>(endpoint.address).sin_addr.s_addr = htonl(INADDR_ANY);
  } else {
    reinterpret_cast<sockaddr_in6 &>(endpoint.address).sin6_addr = in6addr_any;
  }
  // Read by bound_socket for IPv6 only; it has no effect on an IPv4 endpoint.
  endpoint.dual_stack = dual_stack;
  return endpoint;
}

listen_endpoint loopback(int family) {
  listen_endpoint endpoint = wildcard(family, false);
  if (family == AF_INET) {
    reinterpret_cast<sockaddr_in &>(endpoint.address).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else {
    reinterpret_cast<sockaddr_in6 &>(endpoint.address).sin6_addr = in6addr_loopback;
  }
  return endpoint;
}

// A numeric address in full: four dotted decimals for IPv4 (not the short forms
// "0" or "127.1" that inet_aton also takes), or IPv6 with an optional scope
// ("fe80::1%eth0").
bool numeric_endpoint(const std::string &text, listen_endpoint *endpoint) {
  in_addr v4{};
  // An IPv6 address has at least one colon and an IPv4 address none, so the colon alone picks the
  // parser.
  if (text.find(':') == std::string::npos) {
    if (::inet_pton(AF_INET, text.c_str(), &v4) != 1) {
      return false;
    }
    *endpoint = wildcard(AF_INET, false);
    reinterpret_cast<sockaddr_in &>(endpoint->address).sin_addr = v4;
    return true;
  }
  // getaddrinfo, unlike inet_pton, also turns a scope such as "%eth0" into the interface index.
  // AI_NUMERICHOST keeps it from looking up names.
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo *list = nullptr;
  if (::getaddrinfo(text.c_str(), "0", &hints, &list) != 0 || list == nullptr) {
    return false;
  }
  const bool fits = list->ai_addrlen <= sizeof(sockaddr_storage);
  if (fits) {
    *endpoint = listen_endpoint{};
    std::memcpy(&endpoint->address, list->ai_addr, list->ai_addrlen);
    endpoint->length = list->ai_addrlen;
  }
  ::freeaddrinfo(list);
  return fits;
}

// Only a full pair is removed: "[::1]" becomes "::1", while "[::1" stays as it is and fails to
// parse later.
std::string strip_brackets(const std::string &text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

// A socket configured for endpoint, bound to `port`; invalid with the reason in *err
// on failure.
unique_fd bound_socket(const listen_endpoint &endpoint, int port, bool share_port, int *err) {
  unique_fd fd(::socket(endpoint.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  // Must run right after the failing call: errno is saved before fd goes out of scope, as closing
  // it could change errno.
  const auto failed = [&]() {
    *err = errno;
    return unique_fd();
  };
  if (!fd) {
    return failed();
  }
  const int on = 1;
  // SO_REUSEADDR lets a restarted server bind while old connections sit in TIME_WAIT;
  // it never lets two sockets listen on one port.
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Has to be set before bind, and on every socket of the group, or the kernel refuses the second
  // one on the port.
  if (share_port && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    return failed();
  }
  if (endpoint.address.ss_family == AF_INET6) {
    const int v6only = endpoint.dual_stack ? 0 : 1;
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
      return failed();
    }
  }
  sockaddr_storage address = endpoint.address;
  set_port(address, port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), endpoint.length) != 0) {
    return failed();
  }
  return fd;
}

}  // namespace

// On failure *out may still hold the addresses before the bad one, so it is to be used only after
// true.
bool resolve_listen_addresses(const std::vector<std::string> &texts,
                              std::vector<listen_endpoint> *out, std::string *error) {
  out->clear();
  if (texts.empty()) {
    // One dual-stack socket takes IPv4 clients too; a kernel without IPv6 gets the plain IPv4
    // wildcard.
    out->push_back(ipv6_available() ? wildcard(AF_INET6, true) : wildcard(AF_INET, false));
    return true;
  }
  // Keeps the first of equal addresses, so "::1" and "[::1]" give one endpoint. A repeat would
  // otherwise find its fixed port already taken by the first.
  const auto add = [out](const listen_endpoint &endpoint) {
    for (const listen_endpoint &other : *out) {
      if (other.length == endpoint.length &&
          std::memcmp(&other.address, &endpoint.address, endpoint.length) == 0) {
        return;
      }
    }
    out->push_back(endpoint);
  };
  for (const std::string &given : texts) {
    // No name service at start: what is listened on is what was written. "localhost"
    // is the one name, and it means loopback.
    if (given == "localhost") {
      add(loopback(AF_INET));
      if (ipv6_available()) {
        add(loopback(AF_INET6));
      }
      continue;
    }
    listen_endpoint endpoint;
    if (!numeric_endpoint(strip_brackets(given), &endpoint)) {
      *error = "'" + given + "' is not an address to listen on: give a numeric IPv4 address " +
               "(127.0.0.1, 0.0.0.0 for every one), a numeric IPv6 address (::1, [::1], :: for " +
               "every one) or localhost; leave --listen out to listen on every address";
      return false;
    }
    add(endpoint);
  }
  if (out->empty()) {
    *error = "no address to listen on";
    return false;
  }
  return true;
}

sockaddr_storage address_at_port(const listen_endpoint &endpoint, int port) {
  sockaddr_storage address = endpoint.address;
  set_port(address, port);
  return address;
}

listener_group bind_listeners(const listen_endpoint &endpoint, int port, int count) {
  const auto fail = [&](int chosen_port, int err) {
    listener_group failed;
    // A failed group never carries code 0.
    failed.error.code = err != 0 ? err : EINVAL;
    failed.error.text = format_address(address_at_port(endpoint, chosen_port)) + ": " +
                        std::strerror(failed.error.code);
    return failed;
  };
  // The probe is bound without SO_REUSEPORT, so it fails wherever anyone listens.
  int chosen = port;
  int err = 0;
  {
    // Lives only in this block: without SO_REUSEPORT it would block the group's own sockets, so it
    // must be closed before they bind.
    const unique_fd probe = bound_socket(endpoint, port, false, &err);
    if (!probe) {
      return fail(port, err);
    }
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(probe.get(), reinterpret_cast<sockaddr *>(&local), &length) != 0) {
      return fail(port, errno);
    }
    // For port 0 this is the port the kernel picked, and the whole group binds to it; asking for 0
    // again would give each socket a different one.
    chosen = port_of(local);
  }
  listener_group group;
  // count must not be negative, as the cast would make it a huge size.
  group.sockets.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    unique_fd fd = bound_socket(endpoint, chosen, true, &err);
    if (!fd) {
      return fail(chosen, err);
    }
    // Clients can connect to this socket from here on, even while the rest of the group is still
    // being opened.
    if (::listen(fd.get(), LISTEN_BACKLOG) != 0) {
      return fail(chosen, errno);
    }
    group.sockets.push_back(std::move(fd));
  }
  group.port = chosen;
  return group;
}

}  // namespace tarvik::server
