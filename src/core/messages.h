// The catalogue of last-error messages: the only texts ever written there.
#ifndef TARVIK_CORE_MESSAGES_H
#define TARVIK_CORE_MESSAGES_H

namespace tarvik {

inline constexpr const char *MSG_INVALID_HOST = "Invalid host";
inline constexpr const char *MSG_INVALID_DURATION = "Invalid duration";
inline constexpr const char *MSG_CANCELLED = "Cancelled by user";
inline constexpr const char *MSG_DNS_FAILED = "DNS resolution failed";
inline constexpr const char *MSG_CONNECT_FAILED = "Connect failed to %s:%d";
inline constexpr const char *MSG_CONNECT_TIMEOUT = "Connect timeout after %d ms to %s:%d";
inline constexpr const char *MSG_PING_SEND_FAILED = "Ping send failed";
inline constexpr const char *MSG_PING_TIMEOUT = "Ping timeout";
inline constexpr const char *MSG_SEND_FAILED = "Send failed";
inline constexpr const char *MSG_RECV_FAILED = "Recv failed";

}  // namespace tarvik

#endif
