// The one owner type for descriptors, in the server, the command, the benchmarks and
// the tests: closes on every path, moves but never copies.
#ifndef TARVIK_SHARED_UNIQUE_FD_H
#define TARVIK_SHARED_UNIQUE_FD_H

#include <unistd.h>

#include <utility>

namespace tarvik {

class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  ~unique_fd() { reset(); }
  unique_fd(unique_fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  unique_fd &operator=(unique_fd &&other) noexcept {
    if (this != &other) {
      reset(std::exchange(other.fd_, -1));
    }
    return *this;
  }
  unique_fd(const unique_fd &) = delete;
  unique_fd &operator=(const unique_fd &) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Closes the descriptor held so far and takes `fd` in its place. The result of
  // close() is ignored on purpose: on Linux the descriptor is gone even when close
  // reports an error, so there is nothing left to retry.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

}  // namespace tarvik

#endif
