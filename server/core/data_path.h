// Moving stream data between a socket and the kernel. A download sends from the one
// shared payload block with plain send(): a copy, but from a block that stays in the
// CPU's cache, into segments the kernel builds as large as it likes. Measured against
// vmsplice/splice through a pipe (every call moves one pipe of 64 KiB at most, pins the
// payload's pages again and pushes a small segment of page fragments), send moved about
// twice as much per CPU at 1, 100 and 1000 downloads, and so did it against
// MSG_ZEROCOPY, whose pages the kernel copies anyway when it delivers them to a local
// socket (docs/benchmarks.md). An upload
// is read by splice into a pipe drained to /dev/null, or by plain recv(). Each call
// moves at most `budget` bytes and never blocks; the caller decides when to come back.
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

// Download with plain send() from the payload block. `offset` is the stream's
// position in the block and moves on with the bytes sent.
io_outcome download_send(int socket, std::size_t &offset, std::size_t budget);

// Upload: socket -> pipe -> /dev/null.
io_outcome upload_splice(int socket, splice_pipe &pipe, int null_sink, std::size_t budget);

// Upload with plain recv() into a scratch buffer that is thrown away.
io_outcome upload_recv(int socket, std::span<unsigned char> scratch, std::size_t budget);

}  // namespace tarvik::server

#endif
