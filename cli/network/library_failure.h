// Which of the library's failures a last-error text is, by the catalogue that tarvik.h
// publishes: the command never spells the library's words itself, so a message that
// is reworded there is still recognised here. The failures are the rows of the header's
// TARVIK_FAILURES list, so a row added there is a new failure here.
#ifndef TARVIK_CLI_NETWORK_LIBRARY_FAILURE_H
#define TARVIK_CLI_NETWORK_LIBRARY_FAILURE_H

#include <string_view>

#include "record/error_kind.h"
#include "tarvik.h"

namespace tarvik::cli {

#define TARVIK_FAILURE_ENUMERATOR(NAME, word, match) word,
enum class library_failure {
  // invalid_host ... recv_failed; a formatted one (connect_failed, connect_timeout) is
  // matched on its fixed beginning.
  TARVIK_FAILURES(TARVIK_FAILURE_ENUMERATOR)
      unknown,  // not a text of the library's (one of the command's own, or empty)
};
#undef TARVIK_FAILURE_ENUMERATOR

library_failure library_failure_of(std::string_view message);

// The kind that the message alone tells, before the command looks at the server again;
// the binding's kind_of gives the same word for each message.
error_kind first_kind(library_failure failure);

}  // namespace tarvik::cli

#endif
