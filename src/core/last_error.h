// The last-error text. Only the messages of the catalogue below are ever written.
#ifndef TARVIK_CORE_LAST_ERROR_H
#define TARVIK_CORE_LAST_ERROR_H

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

// Replaces the last-error text with a fixed message.
void set_error(const char *message);

// Replaces the last-error text with a formatted message, cut to 255 characters.
void set_error_format(const char *format, ...) __attribute__((format(printf, 1, 2)));

void clear_error();

}  // namespace tarvik

#endif
