#include "endpoint.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

namespace tarvik::client_net {

std::optional<endpoint> resolve_endpoint(const std::string &host, int port, std::string *error,
                                         lookup how) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  if (how == lookup::numeric_only) hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo *raw = nullptr;
  const std::string service = std::to_string(port);
  const int status = getaddrinfo(host.c_str(), service.c_str(), &hints, &raw);
  // Takes ownership before the status is checked, so both returns free the list; raw starts null,
  // and a unique_ptr does not call its deleter on null.
  const address_list list(raw);
  if (status != 0 || raw == nullptr) {
    *error = "cannot resolve " + host + ": " + gai_strerror(status);
    return std::nullopt;
  }
  endpoint result;
  std::memcpy(&result.address, raw->ai_addr, raw->ai_addrlen);
  result.length = raw->ai_addrlen;
  return result;
}

std::string numeric_address(const sockaddr *address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const auto &v4 = reinterpret_cast<const sockaddr_in *>(address)->sin_addr;
    return inet_ntop(AF_INET, &v4, text, sizeof text) != nullptr ? text : "";
  }
  if (address->sa_family != AF_INET6) return "";
  const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(address);
  if (inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) == nullptr) return "";
  std::string result = text;
  if (v6->sin6_scope_id != 0) {
    char name[IF_NAMESIZE + 1] = {};
    result += "%";
    result += if_indextoname(v6->sin6_scope_id, name) != nullptr
                  ? std::string(name)
                  : std::to_string(v6->sin6_scope_id);
  }
  return result;
}

}  // namespace tarvik::client_net
