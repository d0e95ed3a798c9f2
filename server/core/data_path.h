// Moving stream data between a socket and the kernel, in two flavours: zero-copy
// (vmsplice/splice through a pipe) and plain send/recv. Each call moves at most
// `budget` bytes and never blocks; the caller decides when to come back.
#ifndef TARVIK_SERVER_CORE_DATA_PATH_H
#define TARVIK_SERVER_CORE_DATA_PATH_H

#include <cstddef>
#include <cstdint>
#include <span>

#include "pipe_pool.h"

namespace tarvik::server {

enum class io_status {
  budget_spent,   // moved the whole budget; more may be possible right away
  would_block,    // the socket has no room (download) or no data (upload) now
  end_of_stream,  // the client closed its side (upload)
  peer_gone,      // connection reset or broken pipe
  failed,         // any other error; see error
};

struct io_outcome {
  io_status status = io_status::would_block;
  std::uint64_t bytes = 0;  // payload bytes moved by this call
  int error = 0;            // errno for failed
};

// Download: payload -> pipe -> socket. `offset` is the stream's position in the
// payload block and moves on with the bytes handed to the pipe. `more` says whether
// further data follows right away (the socket may then wait to fill whole segments).
io_outcome download_splice(int socket, splice_pipe &pipe, std::size_t &offset,
                           std::size_t budget, bool more);

// Download with plain send() from the payload block.
io_outcome download_send(int socket, std::size_t &offset, std::size_t budget);

// Upload: socket -> pipe -> /dev/null.
io_outcome upload_splice(int socket, splice_pipe &pipe, int null_sink, std::size_t budget);

// Upload with plain recv() into a scratch buffer that is thrown away.
io_outcome upload_recv(int socket, std::span<unsigned char> scratch, std::size_t budget);

// splice() into a socket whose peer has gone raises SIGPIPE on the calling thread
// (unlike send(), it takes no MSG_NOSIGNAL). Worker threads keep SIGPIPE blocked;
// this takes such a pending signal away again so that it never reaches anyone.
void discard_pending_sigpipe();

}  // namespace tarvik::server

#endif
