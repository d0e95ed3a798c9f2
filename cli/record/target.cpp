#include "record/target.h"

#include <algorithm>
#include <charconv>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace tarvik::cli {
namespace {

// Host names and numeric addresses need no more than these characters; "%" carries the
// zone of a link-local IPv6 address (fe80::1%eth0). Refusing everything else keeps
// control characters and stray spaces out of the messages and the JSON output.
bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_' || c == ':' || c == '%';
}

// Longest name that DNS can carry.
constexpr std::size_t MAX_HOST_LENGTH = 253;

std::optional<int> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

// A numeric IPv6 address, with or without a zone after '%'.
bool is_ipv6_address(std::string_view text) {
  std::string address(text.substr(0, text.find('%')));
  in6_addr parsed{};
  return inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

std::optional<target> fail(std::string *error, std::string message) {
  if (error != nullptr) *error = std::move(message);
  return std::nullopt;
}

}  // namespace

std::optional<target> parse_target(std::string_view text, std::string *error) {
  target result;
  std::string_view host = text;
  std::string_view port_text;
  bool has_port = false;

  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return fail(error, "missing ']' after the IPv6 address");
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail(error, "expected ':PORT' after ']'");
      port_text = rest.substr(1);
      has_port = true;
    }
    if (host.find(':') == std::string_view::npos)
      return fail(error, "brackets are for IPv6 addresses only");
  } else {
    std::size_t colons = static_cast<std::size_t>(std::count(text.begin(), text.end(), ':'));
    if (colons == 1) {
      std::size_t colon = text.find(':');
      host = text.substr(0, colon);
      port_text = text.substr(colon + 1);
      has_port = true;
    }
    // Two colons or more without brackets: an IPv6 address, and the port is the
    // default. Anything else with that many colons is a mistake, not a name to look up.
    if (colons >= 2 && !is_ipv6_address(text)) {
      return fail(error, "not an IPv6 address; an IPv6 address with a port goes in brackets, "
                         "as in [2001:db8::5]:9000");
    }
  }

  if (host.empty()) return fail(error, "the host is empty");
  if (host.size() > MAX_HOST_LENGTH) return fail(error, "the host is longer than 253 characters");
  if (!std::all_of(host.begin(), host.end(), is_host_char))
    return fail(error, "the host holds a character that no host name or address has");
  if (has_port) {
    std::optional<int> port = parse_port(port_text);
    if (!port) return fail(error, "the port must be a number from 1 to 65535");
    result.port = *port;
  }
  result.host = std::string(host);
  return result;
}

}  // namespace tarvik::cli
