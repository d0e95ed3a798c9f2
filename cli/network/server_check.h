// The look at the server before a run's first test: only a tarvik server echoes the
// probe's timestamp, so a run goes on only when one probe of the command's own came back
// as that echo, or when no peer took a connection at all (the first test then fails in
// the library's words). A web server, a peer that sends anything else, silence, a refusal: the
// run fails at once with what came back, before any test could pass against it.
#ifndef TARVIK_CLI_NETWORK_SERVER_CHECK_H
#define TARVIK_CLI_NETWORK_SERVER_CHECK_H

#include <vector>

#include "network/failure_diagnosis.h"
#include "record/run_record.h"

namespace tarvik::cli {

// At most this many probes, the next one only after a connection turned away at once
// (a server at a limit may have room a moment later), and none started after the
// check's time: a silent server costs one reply limit (2 s).
inline constexpr int CHECK_PROBES = 4;
inline constexpr int CHECK_SPACING_MS = 250;
inline constexpr int CHECK_LIMIT_MS = 1500;

struct server_check {
  bool answered = false;  // a probe came back as the echo
  bool stopped = false;   // an interrupt ended the check
  // A probe's connection stood: a peer is there. When none did (nothing listens, no
  // route, no connection in time), the tests say so in the library's own words.
  bool reached = false;
  std::vector<probe_sample> probes;
  diagnosis failure;  // why no tarvik server answered, when none did
};

server_check check_server(const session_info &info);

// The message of a run whose server never echoed a probe.
std::string unanswered_message(const session_info &info);

}  // namespace tarvik::cli

#endif
