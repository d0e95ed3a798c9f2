// The library's messages that the command looks at, as the library writes them (see
// tarvik_last_error() in tarvik.h): the one place where the command spells them. The
// formatted ones are matched on their fixed beginning.
#ifndef TARVIK_CLI_LIBRARY_MESSAGES_H
#define TARVIK_CLI_LIBRARY_MESSAGES_H

#include <string_view>

namespace tarvik::cli::library_message {

inline constexpr std::string_view INVALID_HOST = "Invalid host";
inline constexpr std::string_view INVALID_DURATION = "Invalid duration";
inline constexpr std::string_view CANCELLED = "Cancelled by user";
inline constexpr std::string_view DNS_FAILED = "DNS resolution failed";
inline constexpr std::string_view CONNECT_FAILED_BEGINNING = "Connect failed";
inline constexpr std::string_view CONNECT_TIMEOUT_BEGINNING = "Connect timeout";
inline constexpr std::string_view PING_SEND_FAILED = "Ping send failed";
inline constexpr std::string_view PING_TIMEOUT = "Ping timeout";
inline constexpr std::string_view SEND_FAILED = "Send failed";
inline constexpr std::string_view RECV_FAILED = "Recv failed";

}  // namespace tarvik::cli::library_message

#endif
