#include "network/resolve.h"

#include <netdb.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "connect_deadline.h"
#include "endpoint.h"
#include "process/interrupt.h"
#include "unique_fd.h"

namespace tarvik::cli {
namespace {

std::string resolver_error_text(int code) {
  switch (code) {
    case EAI_NONAME:
      return "name not found";
#ifdef EAI_NODATA
    // Shares the answer of the next label. The guard is needed because some C libraries do not
    // define this code.
    case EAI_NODATA:
#endif
    case EAI_ADDRFAMILY:
      return "the name has no address of the family asked for";
    case EAI_AGAIN:
      return "the name server did not answer; try again later";
    case EAI_FAIL:
      return "the name server failed";
    // Here the real reason is in errno, so nothing that may change errno should come between
    // getaddrinfo and this call.
    case EAI_SYSTEM:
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
  // Without a socket type, getaddrinfo may list the same address once for each type of socket.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo *raw = nullptr;
  int code = getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  const client_net::address_list list(raw);
  if (code != 0) {
    result.error = resolver_error_text(code);
    return result;
  }
  for (const addrinfo *entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    std::string text = client_net::numeric_address(entry->ai_addr);
    if (text.empty()) continue;
    bool seen = false;
    // A linear search keeps the resolver's order, which a sorted set would lose: A, B, A becomes
    // A, B.
    for (const std::string &known : result.addresses) seen = seen || known == text;
    if (!seen) result.addresses.push_back(text);
  }
  // The lookup can succeed and still leave nothing, if no entry had a numeric form. The caller
  // then gets a reason all the same.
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
    // EACCES and EPERM end here: they have their own words above but no kind of their own.
    default:
      return error_kind::other;
  }
}

std::string connect_failure(int error, error_kind *kind) {
  if (kind != nullptr) *kind = kind_of_connect_error(error);
  return connect_error_text(error);
}

}  // namespace

std::string try_connect(const std::string &address, int port, int timeout_ms, error_kind *kind) {
  if (kind != nullptr) *kind = error_kind::none;
  std::string not_numeric;
  const auto to =
      client_net::resolve_endpoint(address, port, &not_numeric, client_net::lookup::numeric_only);
  if (!to) {
    if (kind != nullptr) *kind = error_kind::invalid_argument;
    return "not a numeric address";
  }
  unique_fd sock;
  const client_net::connect_outcome outcome = client_net::connect_before(
      *to, client_net::steady::now() + std::chrono::milliseconds(timeout_ms), &sock,
      {interrupt_watch::fd()});
  switch (outcome.status) {
    case client_net::connect_status::connected:
      return "";
    case client_net::connect_status::stopped:
      if (kind != nullptr) *kind = error_kind::cancelled;
      return "cancelled";
    case client_net::connect_status::timed_out: {
      char text[64];
      std::snprintf(text, sizeof text, "no answer within %g s", timeout_ms / 1000.0);
      if (kind != nullptr) *kind = error_kind::timeout;
      return text;
    }
    case client_net::connect_status::failed:
      break;
  }
  return connect_failure(outcome.error, kind);
}

}  // namespace tarvik::cli
