// Pipes for the zero-copy paths: a download goes payload -> pipe -> socket, an upload
// socket -> pipe -> /dev/null. Each stream needs a pipe of its own while it runs; a
// worker keeps a few idle ones, so that a new stream rarely costs two system calls.
#ifndef TARVIK_SERVER_CORE_PIPE_POOL_H
#define TARVIK_SERVER_CORE_PIPE_POOL_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "unique_fd.h"

namespace tarvik::server {

struct splice_pipe {
  unique_fd read_end;
  unique_fd write_end;
  std::size_t capacity = 0;  // bytes the pipe holds, as the kernel reports it
  std::size_t filled = 0;    // bytes in it now, as counted by the data path

  bool valid() const { return read_end.valid() && write_end.valid(); }
};

class pipe_pool {
 public:
  // Keeps at most `keep` idle pipes; asks for `pipe_bytes` per pipe (the kernel may
  // give less, for instance when the user's pipe quota is spent); holds at most `most`
  // pipes at once, handed out and idle, so that pipes never take the descriptors the
  // connections are counted on.
  pipe_pool(std::size_t keep, int pipe_bytes, std::size_t most = SIZE_MAX);

  // A pipe, or an invalid one when the pool holds its most already or none can be made
  // at full size (descriptor limit, or the user's pipe quota spent, past which the
  // kernel hands out pipes of one page): the caller then falls back to the plain data
  // path, which is faster than a tiny pipe.
  splice_pipe acquire();
  // Pipes handed out and not given back.
  std::size_t in_use() const { return in_use_; }

  // Takes a pipe back. Bytes left in it are thrown away into /dev/null first; a pipe
  // that cannot be emptied, or one smaller than full size, is closed.
  void release(splice_pipe pipe);

  // The capacity a pipe of this pool must have: the size asked for, or the kernel's
  // default of 16 pages.
  std::size_t full_size() const { return full_size_; }

  // /dev/null, opened once, for the upload path; -1 if it could not be opened.
  int null_sink() const { return null_sink_.get(); }

 private:
  std::vector<splice_pipe> idle_;
  std::size_t keep_;
  std::size_t most_;
  std::size_t in_use_ = 0;
  int pipe_bytes_;
  std::size_t full_size_;
  unique_fd null_sink_;
};

}  // namespace tarvik::server

#endif
