// The catalogue of last-error messages, the only texts ever written there: the names
// the library's code uses for the texts that tarvik.h publishes, so that the library
// and every program that compares against the header agree by construction.
#ifndef TARVIK_CORE_MESSAGES_H
#define TARVIK_CORE_MESSAGES_H

#include "tarvik.h"

namespace tarvik {

inline constexpr const char *MSG_INVALID_HOST = TARVIK_ERR_INVALID_HOST;
inline constexpr const char *MSG_INVALID_DURATION = TARVIK_ERR_INVALID_DURATION;
inline constexpr const char *MSG_CANCELLED = TARVIK_ERR_CANCELLED;
inline constexpr const char *MSG_DNS_FAILED = TARVIK_ERR_DNS_FAILED;
inline constexpr const char *MSG_CONNECT_FAILED = TARVIK_ERR_CONNECT_FAILED;
inline constexpr const char *MSG_CONNECT_TIMEOUT = TARVIK_ERR_CONNECT_TIMEOUT;
inline constexpr const char *MSG_PING_SEND_FAILED = TARVIK_ERR_PING_SEND_FAILED;
inline constexpr const char *MSG_PING_TIMEOUT = TARVIK_ERR_PING_TIMEOUT;
inline constexpr const char *MSG_SEND_FAILED = TARVIK_ERR_SEND_FAILED;
inline constexpr const char *MSG_RECV_FAILED = TARVIK_ERR_RECV_FAILED;

}  // namespace tarvik

#endif
