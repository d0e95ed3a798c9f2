/*
 * Turns a last-error text into an enum value by walking a constant table in order and returning at
 * the first entry that matches, or unknown when the walk runs out.
 */
#include "network/library_failure.h"

#include "tarvik.h"

namespace tarvik::cli {
namespace {

struct catalogue_entry {
  std::string_view text;  // the whole message, or the beginning of a formatted one
  bool formatted;
  library_failure failure;
};

constexpr catalogue_entry CATALOGUE[] = {
    {TARVIK_ERR_INVALID_HOST, false, library_failure::invalid_host},
    {TARVIK_ERR_INVALID_DURATION, false, library_failure::invalid_duration},
    {TARVIK_ERR_CANCELLED, false, library_failure::cancelled},
    {TARVIK_ERR_DNS_FAILED, false, library_failure::dns_failed},
    {TARVIK_ERR_CONNECT_FAILED_PREFIX, true, library_failure::connect_failed},
    {TARVIK_ERR_CONNECT_TIMEOUT_PREFIX, true, library_failure::connect_timeout},
    {TARVIK_ERR_PING_SEND_FAILED, false, library_failure::ping_send_failed},
    {TARVIK_ERR_PING_TIMEOUT, false, library_failure::ping_timeout},
    {TARVIK_ERR_SEND_FAILED, false, library_failure::send_failed},
    {TARVIK_ERR_RECV_FAILED, false, library_failure::recv_failed},
};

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

}  // namespace tarvik::cli
