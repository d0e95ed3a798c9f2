#include "report/stdout_writes.h"

#include <atomic>
#include <cerrno>
#include <tarvik.h>

namespace tarvik::cli {
namespace {

std::atomic<int> first_error{0};

void record_error(int error) {
  int none = 0;
  if (first_error.compare_exchange_strong(none, error != 0 ? error : EIO)) tarvik_cancel();
}

}  // namespace

bool flush_output(std::FILE *stream) {
  errno = 0;
  bool failed = std::fflush(stream) != 0 || std::ferror(stream) != 0;
  if (!failed) return true;
  record_error(errno);
  return false;
}

bool write_output(std::FILE *stream, const std::string &text) {
  // A text longer than the stream's buffer is written at once, so its failure and its
  // reason show here and not in the flush that follows.
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size()) {
    record_error(errno);
    return false;
  }
  return flush_output(stream);
}

int output_error() { return first_error.load(); }

}  // namespace tarvik::cli
