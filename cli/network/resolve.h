// Name resolution and connection attempts of the command's own, so that the tests run
// against one address (no name lookup per probe) and a failure can be told by its
// system reason.
#ifndef TARVIK_CLI_NETWORK_RESOLVE_H
#define TARVIK_CLI_NETWORK_RESOLVE_H

#include <string>
#include <vector>

#include "record/error_kind.h"
#include "record/settings.h"

namespace tarvik::cli {

struct resolution {
  std::vector<std::string> addresses;  // numeric, in the resolver's order; empty on failure
  std::string error;                   // the resolver's reason when there is none
};

resolution resolve_host(const std::string &host, address_family family);

// One TCP connection attempt to a numeric address, closed at once. Returns an empty
// text when the connection was accepted, else the reason in words ("the connection
// was refused", "no answer within 3 s", ...), and its kind in *kind when given. An
// interrupt ends the wait at once.
std::string try_connect(const std::string &address, int port, int timeout_ms,
                        error_kind *kind = nullptr);

// The reason for a connect error number, in the command's words.
std::string connect_error_text(int error);

}  // namespace tarvik::cli

#endif
