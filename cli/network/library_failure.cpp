#include "network/library_failure.h"

namespace tarvik::cli {
namespace {

struct catalogue_entry {
  std::string_view text;  // the whole message, or the beginning of a formatted one
  bool formatted;
  library_failure failure;
};

// A row is formatted when what it is matched on is not its whole message.
#define TARVIK_CATALOGUE_ENTRY(NAME, word, match) \
  {match, std::string_view(match) != std::string_view(TARVIK_ERR_##NAME), library_failure::word},
constexpr catalogue_entry CATALOGUE[] = {TARVIK_FAILURES(TARVIK_CATALOGUE_ENTRY)};
#undef TARVIK_CATALOGUE_ENTRY

}  // namespace

library_failure library_failure_of(std::string_view message) {
  for (const catalogue_entry &entry : CATALOGUE) {
    // A formatted entry has variable text after its beginning, so comparing it whole would miss
    // it. The others must match exactly: a longer text that merely starts with one of them goes on
    // to the next entry.
    if (entry.formatted ? message.starts_with(entry.text) : message == entry.text)
      return entry.failure;
  }
  return library_failure::unknown;
}

// No default: a failure added to the catalogue is a warning (an error with -Werror)
// here until it has a kind.
error_kind first_kind(library_failure failure) {
  switch (failure) {
    case library_failure::invalid_host:
    case library_failure::invalid_duration:
      return error_kind::invalid_argument;
    case library_failure::cancelled:
      return error_kind::cancelled;
    case library_failure::dns_failed:
      return error_kind::resolve;
    // No address took the connection. The library says the same for a port where
    // nothing listens and for a network it cannot reach; the first is by far the
    // common case.
    case library_failure::connect_failed:
      return error_kind::refused;
    case library_failure::connect_timeout:
    // A probe's reply did not come whole within the probe's limit; that includes a
    // server that closed the connection without answering.
    case library_failure::ping_timeout:
      return error_kind::timeout;
    // A send failed on a connection that was open: the server went away.
    case library_failure::ping_send_failed:
    case library_failure::send_failed:
      return error_kind::closed;
    // The library fails a download's receive only on an error from the connection, in
    // practice a reset: a server that closes in order ends the download without one.
    case library_failure::recv_failed:
      return error_kind::reset;
    case library_failure::unknown:
      return error_kind::other;
  }
  return error_kind::other;
}

}  // namespace tarvik::cli
