// Which address and which server the tests run against: each name is resolved once by
// the command, so that the library's probes do not pay a lookup each; with several
// servers, brief latency probes of each, a few servers at a time, pick the one with
// the lowest latency.
#ifndef TARVIK_CLI_NETWORK_SERVER_CHOICE_H
#define TARVIK_CLI_NETWORK_SERVER_CHOICE_H

#include <optional>
#include <string>
#include <vector>

#include "network/resolve.h"
#include "record/error_kind.h"
#include "record/run_record.h"
#include "record/session_events.h"
#include "record/target.h"

namespace tarvik::cli {

// Probes per server when the command chooses among several.
inline constexpr int CHOICE_PROBES = 3;
// Servers probed at the same time: enough that silent ones do not add up, few enough
// that the probes do not crowd each other on a slow line.
inline constexpr int CHOICE_AT_ONCE = 4;

struct chosen_server {
  std::string host;
  std::string address;  // empty when it could not be resolved
  int port = 0;
  std::string error;  // the library's message when the choice failed
  std::string cause;  // the command's reason for it
  error_kind fault = error_kind::none;
  std::vector<server_candidate> candidates;  // filled with several servers only
};

// The address for one server: the first of its addresses that accepts a connection
// when it has several, else its only one.
chosen_server place_server(const target &server, address_family family);

// The server with the lowest latency among several; error set when none answered, and
// kind cancelled when an interrupt ended the choice. The output sees each candidate
// as its probes end.
chosen_server choose_server(const std::vector<target> &servers, address_family family, output &out);

}  // namespace tarvik::cli

#endif
