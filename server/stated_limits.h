// The server's limits as its help, its manual page and the architecture notes state them
// in words ("1 s", "1 KB in 2 s", "0.1 to 10000000"), formatted from the constants that
// the workers keep, so that a limit is written once.
#ifndef TARVIK_SERVER_STATED_LIMITS_H
#define TARVIK_SERVER_STATED_LIMITS_H

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

#include "server_config.h"

namespace tarvik::server {

// Whole seconds: "1 s", "20 s".
inline std::string seconds_words(int ms) { return std::to_string(ms / 1000) + " s"; }
static_assert(PROBE_LINGER_MS % 1000 == 0 && LINE_GRACE_MS % 1000 == 0 &&
                  IDLE_DOWNLOAD_MS % 1000 == 0,
              "the stated limits are whole seconds");

// Whole decimal kilobytes: "1 KB".
inline std::string kilobytes_words(std::uint64_t bytes) {
  return std::to_string(bytes / 1000) + " KB";
}

// The shortest decimal that reads back as `value`, never in exponent form: "0.1", "10000000".
inline std::string number_words(double value) {
  char text[64];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  return ec == std::errc() ? std::string(text, end) : std::string();
}

// The stall floor as a line rate: "4 kbit/s".
inline std::string stall_floor_words() {
  return std::to_string(STALL_FLOOR_BYTES_PER_S * 8 / 1000) + " kbit/s";
}

// What a client of a full queue budget's download must take in IDLE_DOWNLOAD_MS for it
// to keep its room against a newcomer from a source that holds fewer: "1 KB in 2 s".
inline std::string idle_download_words() {
  return kilobytes_words(stall_floor_bytes(IDLE_DOWNLOAD_MS)) + " in " +
         seconds_words(IDLE_DOWNLOAD_MS);
}
static_assert(stall_floor_bytes(IDLE_DOWNLOAD_MS) % 1000 == 0, "stated in whole kilobytes");

// The rate caps the server takes besides 0: "0.1 to 10000000".
inline std::string rate_cap_range_words() {
  return number_words(MIN_RATE_CAP_MBPS) + " to " + number_words(MAX_RATE_CAP_MBPS);
}

}  // namespace tarvik::server

#endif
