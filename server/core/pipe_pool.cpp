#include "pipe_pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace tarvik::server {

pipe_pool::pipe_pool(std::size_t keep, int pipe_bytes, std::size_t most)
    : keep_(std::min(keep, most)),
      most_(most),
      pipe_bytes_(pipe_bytes),
      full_size_(pipe_bytes > 0 ? static_cast<std::size_t>(pipe_bytes)
                                : 16 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {
  idle_.reserve(keep);
  null_sink_.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
}

splice_pipe pipe_pool::acquire() {
  if (!idle_.empty()) {
    splice_pipe pipe = std::move(idle_.back());
    idle_.pop_back();
    ++in_use_;
    return pipe;
  }
  if (in_use_ >= most_) {
    return {};
  }
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    return {};
  }
  splice_pipe pipe;
  pipe.read_end.reset(ends[0]);
  pipe.write_end.reset(ends[1]);
  // A larger pipe means fewer splice calls per megabyte. Refusal is not an error: the
  // pipe keeps its default size.
  if (pipe_bytes_ > 0) {
    (void)::fcntl(pipe.write_end.get(), F_SETPIPE_SZ, pipe_bytes_);
  }
  const int size = ::fcntl(pipe.write_end.get(), F_GETPIPE_SZ);
  pipe.capacity = size > 0 ? static_cast<std::size_t>(size) : 0;
  if (pipe.capacity < full_size_) {
    return {};
  }
  ++in_use_;
  return pipe;
}

void pipe_pool::release(splice_pipe pipe) {
  if (pipe.valid() && in_use_ > 0) {
    --in_use_;
  }
  if (!pipe.valid() || idle_.size() >= keep_ || pipe.capacity < full_size_) {
    return;  // closed by the owners of its ends
  }
  while (pipe.filled > 0) {
    if (!null_sink_) {
      return;
    }
    const ssize_t n = ::splice(pipe.read_end.get(), nullptr, null_sink_.get(), nullptr, pipe.filled,
                               SPLICE_F_NONBLOCK);
    if (n <= 0) {
      return;
    }
    pipe.filled -= static_cast<std::size_t>(n);
  }
  idle_.push_back(std::move(pipe));
}

}  // namespace tarvik::server
