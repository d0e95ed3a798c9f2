// What kind of failure ended a test, as one word that scripts can switch on. The
// Python binding uses the same words for the same failures.
#ifndef TARVIK_CLI_RECORD_ERROR_KIND_H
#define TARVIK_CLI_RECORD_ERROR_KIND_H

namespace tarvik::cli {

enum class error_kind {
  none,
  resolve,           // the name did not resolve
  refused,           // nothing listens on the port
  unreachable,       // no route to the host or network
  timeout,           // no connection, or no reply, within the library's limits
  closed,            // the server closed the connection early
  reset,             // the server reset the connection
  protocol,          // the peer does not speak the tarvik protocol (a web server, ...)
  turned_away,       // a server that answers probes turned the connection away at once
  no_data,           // a stream carried nothing
  cancelled,         // Ctrl-C, SIGTERM or SIGHUP
  cut_short,         // a stream ended well before its time; its figure is kept
  stalled,           // a stream nearly stopped moving
  invalid_argument,  // the library refused an argument
  local_server,      // the server of --local could not start
  other,
};

// The word of a kind: "resolve", "refused", ..., "other"; "" for none.
const char *error_kind_word(error_kind kind);

}  // namespace tarvik::cli

#endif
