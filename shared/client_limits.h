// How long the library waits on its connections before it fails a test: the limits
// that its messages name ("Connect timeout after 3000 ms ...") and that any program
// which looks again at a server after the library failed (the command's prober and
// its diagnosis) must keep, so that it fails where the library fails. The server
// knows nothing of these.
#ifndef TARVIK_SHARED_CLIENT_LIMITS_H
#define TARVIK_SHARED_CLIENT_LIMITS_H

namespace tarvik {

// The longest wait for one pending connection attempt.
inline constexpr int CONNECT_TIMEOUT_MS = 3000;

// The longest wait for the whole reply of one ping, from the request's send.
inline constexpr int PING_RECV_TIMEOUT_S = 2;

}  // namespace tarvik

#endif
