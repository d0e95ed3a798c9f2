// Opening a connection to the test server.
#ifndef TARVIK_NET_CONNECT_SERVER_H
#define TARVIK_NET_CONNECT_SERVER_H

namespace tarvik {

// Resolves host and port and tries each address in the resolver's order until one
// accepts, waiting at most CONNECT_TIMEOUT_MS for a pending connect (a wait that runs
// out ends the whole attempt). Returns a connected, tuned socket in blocking mode, or
// -1 with the reason in the last-error text and nothing left open.
int connect_server(const char *host, int port);

// Ends a connection that connect_server returned: shutdown in both directions, close.
void end_connection(int fd);

// Ends a connection with a reset: whatever the kernel still holds for it, unsent or
// unacknowledged, is thrown away instead of being delivered after the caller has moved
// on. For a sender whose test is over, where a plain close would let the kernel go on
// sending its queue for as long as the link needs to carry it.
void abort_connection(int fd);

}  // namespace tarvik

#endif
