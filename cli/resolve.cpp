/*
 * Resolves a host name to numeric addresses and tests whether a TCP connection to such an address
 * can be made, putting failures into words. The addresses from resolve_host, zone included, are in
 * the form that try_connect takes, which does no name lookup itself. resolve_host blocks in
 * getaddrinfo, while try_connect waits on a non-blocking socket together with the interrupt
 * descriptor, so an interrupt ends its wait. In both, an empty error text means success.
 */
#include "resolve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <net/if.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "interrupt.h"
#include "unique_fd.h"

namespace tarvik::cli {
namespace {

struct address_list_free {
  void operator()(addrinfo *list) const { freeaddrinfo(list); }
};

// Empty for a family other than IPv4 and IPv6, which resolve_host takes as a sign to skip the
// entry.
std::string numeric_text(const addrinfo &entry) {
  char text[INET6_ADDRSTRLEN] = {};
  const void *where = nullptr;
  if (entry.ai_family == AF_INET) {
    where = &reinterpret_cast<const sockaddr_in *>(entry.ai_addr)->sin_addr;
  } else if (entry.ai_family == AF_INET6) {
    where = &reinterpret_cast<const sockaddr_in6 *>(entry.ai_addr)->sin6_addr;
  }
  if (where == nullptr || inet_ntop(entry.ai_family, where, text, sizeof text) == nullptr) return "";
  std::string result = text;
  // A link-local address keeps its zone, or the library could not reach it.
  if (entry.ai_family == AF_INET6) {
    unsigned scope = reinterpret_cast<const sockaddr_in6 *>(entry.ai_addr)->sin6_scope_id;
    char name[IF_NAMESIZE + 1] = {};
    if (scope != 0) {
      result += "%";
      // An interface whose name cannot be found still gives a zone, its number: fe80::1%3.
      result += if_indextoname(scope, name) != nullptr ? std::string(name) : std::to_string(scope);
    }
  }
  return result;
}

std::string resolver_error_text(int code) {
  switch (code) {
    case EAI_NONAME:
      return "name not found";
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
    case EAI_ADDRFAMILY:
      return "the name has no address of the family asked for";
    case EAI_AGAIN:
      return "the name server did not answer; try again later";
    case EAI_FAIL:
      return "the name server failed";
    case EAI_SYSTEM:
      // For EAI_SYSTEM the reason is in errno, so nothing may change errno between getaddrinfo and
      // this call.
      return std::strerror(errno);
    default:
      return gai_strerror(code);
  }
}

}  // namespace

resolution resolve_host(const std::string &host, address_family family) {
  resolution result;
  addrinfo hints{};
  hints.ai_family = family == address_family::ipv4   ? AF_INET
                    : family == address_family::ipv6 ? AF_INET6
                                                     : AF_UNSPEC;
  // One socket type is asked for, since otherwise getaddrinfo may list the same address once for
  // each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo *raw = nullptr;
  int code = getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  std::unique_ptr<addrinfo, address_list_free> list(raw);
  if (code != 0) {
    result.error = resolver_error_text(code);
    return result;
  }
  for (const addrinfo *entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    std::string text = numeric_text(*entry);
    if (text.empty()) continue;
    bool seen = false;
    // A repeated address is dropped and the order of the resolver is kept.
    for (const std::string &known : result.addresses) seen = seen || known == text;
    if (!seen) result.addresses.push_back(text);
  }
  if (result.addresses.empty()) result.error = "the name has no address of the family asked for";
  return result;
}

std::string connect_error_text(int error) {
  switch (error) {
    case ECONNREFUSED:
      return "the connection was refused: nothing listens on that port";
    case ENETUNREACH:
      return "the network is unreachable: no route from this machine";
    case EHOSTUNREACH:
      return "the host is unreachable";
    case ETIMEDOUT:
      return "the connection attempt timed out";
    case ECONNRESET:
      return "the connection was reset";
    case EADDRNOTAVAIL:
      return "the address is not available from this machine";
    case EACCES:
    case EPERM:
      return "the connection is not allowed here (a firewall rule?)";
    default:
      return std::strerror(error);
  }
}

namespace {

error_kind kind_of_connect_error(int error) {
  switch (error) {
    case ECONNREFUSED:
      return error_kind::refused;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EADDRNOTAVAIL:
      return error_kind::unreachable;
    case ETIMEDOUT:
      return error_kind::timeout;
    case ECONNRESET:
      return error_kind::reset;
    default:
      return error_kind::other;
  }
}

// Gives the errno value both as a kind, for callers that passed a pointer, and as text. The two do
// not map one to one: EACCES has a text of its own but the kind other.
std::string connect_failure(int error, error_kind *kind) {
  if (kind != nullptr) *kind = kind_of_connect_error(error);
  return connect_error_text(error);
}

}  // namespace

std::string try_connect(const std::string &address, int port, int timeout_ms, error_kind *kind) {
  if (kind != nullptr) *kind = error_kind::none;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Both flags keep getaddrinfo from asking a name server, so a host name fails here at once as
  // invalid_argument.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo *raw = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(address.c_str(), service.c_str(), &hints, &raw) != 0 || raw == nullptr) {
    if (kind != nullptr) *kind = error_kind::invalid_argument;
    return "not a numeric address";
  }
  std::unique_ptr<addrinfo, address_list_free> list(raw);
  const unique_fd sock(socket(raw->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return connect_failure(errno, kind);
  if (connect(sock.get(), raw->ai_addr, raw->ai_addrlen) == 0) return "";
  // EINPROGRESS is the normal answer of a non-blocking connect: the attempt goes on and the poll
  // below waits for its end.
  if (errno != EINPROGRESS) return connect_failure(errno, kind);
  pollfd waiting[2] = {{sock.get(), POLLOUT, 0}, {interrupt_watch::fd(), POLLIN, 0}};
  int ready = 0;
  do {
    ready = poll(waiting, 2, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  // Looked at before the socket, so an interrupt wins when both are ready.
  if (ready > 0 && waiting[1].revents != 0) {
    if (kind != nullptr) *kind = error_kind::cancelled;
    return "cancelled";
  }
  if (ready == 0) {
    char text[64];
    std::snprintf(text, sizeof text, "no answer within %g s", timeout_ms / 1000.0);
    if (kind != nullptr) *kind = error_kind::timeout;
    return text;
  }
  // The socket turns writable when the attempt ends, failed or not; SO_ERROR tells which, with 0
  // for a connection made.
  int error = 0;
  socklen_t length = sizeof error;
  // When poll or getsockopt itself fails the reason is in errno; a failed connection has it in
  // error.
  if (ready < 0 || getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
    return connect_failure(errno, kind);
  return error == 0 ? "" : connect_failure(error, kind);
}

}  // namespace tarvik::cli
