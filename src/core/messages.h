// The catalogue of last-error messages, the only texts ever written there: the names
// the library's code uses for the texts that tarvik.h publishes, so that the library
// and every program that compares against the header agree by construction.
#ifndef TARVIK_CORE_MESSAGES_H
#define TARVIK_CORE_MESSAGES_H

#include "tarvik.h"

namespace tarvik {

// MSG_INVALID_HOST ... MSG_RECV_FAILED: the whole message (a formatted one's printf
// format), one for each row of the header's list.
#define TARVIK_MESSAGE_NAME(NAME, word, match) \
  inline constexpr const char *MSG_##NAME = TARVIK_ERR_##NAME;
TARVIK_FAILURES(TARVIK_MESSAGE_NAME)
#undef TARVIK_MESSAGE_NAME

}  // namespace tarvik

#endif
