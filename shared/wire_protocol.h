// The wire protocol between the tarvik library and tarvik-server: everything both ends
// must agree on, in one place. What one end only chooses for itself (time-outs, buffer
// sizes) lives with that end; the library's time-outs that other clients must match
// are in client_limits.h.
//
// The client speaks first; its first byte selects the exchange:
//   'P' + 8-byte little-endian timestamp  -> server answers 8 bytes (the timestamp back)
//   'D'                                    -> server streams data until the client leaves
//   'U'                                    -> client streams data; server discards it
// There is no greeting, framing, version or acknowledgement.
#ifndef TARVIK_SHARED_WIRE_PROTOCOL_H
#define TARVIK_SHARED_WIRE_PROTOCOL_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace tarvik {

inline constexpr unsigned char REQUEST_PING = 0x50;      // 'P'
inline constexpr unsigned char REQUEST_DOWNLOAD = 0x44;  // 'D'
inline constexpr unsigned char REQUEST_UPLOAD = 0x55;    // 'U'

inline constexpr std::size_t PING_REQUEST_SIZE = 9;
inline constexpr std::size_t PING_REPLY_SIZE = 8;
// The reply is the request's timestamp, sent back.
static_assert(PING_REQUEST_SIZE == 1 + PING_REPLY_SIZE);

using ping_request = std::array<unsigned char, PING_REQUEST_SIZE>;

// A ping request: the code byte, then `stamp` little-endian. The server sends those 8
// bytes back unchanged and never reads them, so what the stamp means is the client's
// (the library sends its monotonic clock in whole microseconds).
constexpr ping_request encode_ping_request(std::uint64_t stamp) {
  ping_request request{};
  request[0] = REQUEST_PING;
  for (std::size_t i = 0; i < PING_REPLY_SIZE; ++i) {
    request[1 + i] = static_cast<unsigned char>(stamp >> (8 * i));
  }
  return request;
}

// The port of a tarvik server when none is named.
inline constexpr int DEFAULT_PORT = 9000;

// How long a server lets one download or upload run unless its operator set another
// limit (0 there: none). A client that wants its whole test must ask for less.
inline constexpr int DEFAULT_STREAM_LIMIT_MS = 60000;

}  // namespace tarvik

#endif
