// The wire protocol between the tarvik library and tarvik-server: everything both ends
// must agree on, in one place. What one end only chooses for itself (time-outs, buffer
// sizes) lives with that end.
//
// The client speaks first; its first byte selects the exchange:
//   'P' + 8-byte little-endian timestamp  -> server answers 8 bytes (the timestamp back)
//   'D'                                    -> server streams data until the client leaves
//   'U'                                    -> client streams data; server discards it
// There is no greeting, framing, version or acknowledgement.
#ifndef TARVIK_SHARED_WIRE_PROTOCOL_H
#define TARVIK_SHARED_WIRE_PROTOCOL_H

#include <cstddef>

namespace tarvik {

inline constexpr unsigned char REQUEST_PING = 0x50;      // 'P'
inline constexpr unsigned char REQUEST_DOWNLOAD = 0x44;  // 'D'
inline constexpr unsigned char REQUEST_UPLOAD = 0x55;    // 'U'

inline constexpr std::size_t PING_REQUEST_SIZE = 9;
inline constexpr std::size_t PING_REPLY_SIZE = 8;

// The port of a tarvik server when none is named.
inline constexpr int DEFAULT_PORT = 9000;

}  // namespace tarvik

#endif
