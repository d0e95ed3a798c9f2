// The wire protocol between the tarvik library and tarvik-server. Shared by both sides,
// so the constants live in exactly one place.
//
// The client speaks first; its first byte selects the exchange:
//   'P' + 8-byte little-endian timestamp  -> server answers 8 bytes (the timestamp back)
//   'D'                                    -> server streams data until the client leaves
//   'U'                                    -> client streams data; server discards it
// There is no greeting, framing, version or acknowledgement.
#ifndef TARVIK_NET_PROTOCOL_H
#define TARVIK_NET_PROTOCOL_H

#include <cstddef>

namespace tarvik {

inline constexpr unsigned char REQUEST_PING = 0x50;      // 'P'
inline constexpr unsigned char REQUEST_DOWNLOAD = 0x44;  // 'D'
inline constexpr unsigned char REQUEST_UPLOAD = 0x55;    // 'U'

inline constexpr std::size_t PING_REQUEST_SIZE = 9;
inline constexpr std::size_t PING_REPLY_SIZE = 8;

inline constexpr int CONNECT_TIMEOUT_MS = 3000;
// A fixed socket buffer size that the load benchmark's clients may ask for. The library
// itself sets no buffer size: it leaves both buffers to the kernel's autotuning.
inline constexpr int SOCKET_BUFFER_BYTES = 1048576;
inline constexpr int PING_RECV_TIMEOUT_S = 2;

// Send and receive limit on throughput connections: bounds how long the client's loop
// can go without looking at the clock and the cancel flag.
inline constexpr int TRANSFER_TIMEOUT_US = 20000;

inline constexpr int DEFAULT_PORT = 9000;

}  // namespace tarvik

#endif
