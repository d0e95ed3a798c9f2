// The server argument: HOST, HOST:PORT, [IPv6]:PORT, [IPv6] or a bare IPv6 address.
#ifndef TARVIK_CLI_RECORD_TARGET_H
#define TARVIK_CLI_RECORD_TARGET_H

#include <optional>
#include <string>
#include <string_view>

#include "wire_protocol.h"

namespace tarvik::cli {

struct target {
  std::string host;         // a name or a numeric address, IPv6 without brackets
  int port = DEFAULT_PORT;  // when the argument names none
};

// Splits the argument into host and port. A text with more than one colon and no
// brackets is an IPv6 address without a port. On failure returns nothing and says why
// in *error.
std::optional<target> parse_target(std::string_view text, std::string *error);

}  // namespace tarvik::cli

#endif
