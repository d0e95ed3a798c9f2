// Which of the library's failures a last-error text is, by the catalogue that tarvik.h
// publishes: the command never spells the library's words itself, so a message that
// is reworded there is still recognised here.
#ifndef TARVIK_CLI_NETWORK_LIBRARY_FAILURE_H
#define TARVIK_CLI_NETWORK_LIBRARY_FAILURE_H

#include <string_view>

namespace tarvik::cli {

enum class library_failure {
  invalid_host,
  invalid_duration,
  cancelled,
  dns_failed,
  connect_failed,   // formatted: matched on its fixed beginning
  connect_timeout,  // formatted: matched on its fixed beginning
  ping_send_failed,
  ping_timeout,
  send_failed,
  recv_failed,
  unknown,  // not a text of the library's (one of the command's own, or empty)
};

library_failure library_failure_of(std::string_view message);

}  // namespace tarvik::cli

#endif
