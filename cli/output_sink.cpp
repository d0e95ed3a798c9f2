/*
 * Flushes a stream and keeps the error of the first failure only; the exchange from zero succeeds
 * once, so the library is cancelled once.
 */
#include "output_sink.h"

#include <atomic>
#include <cerrno>
#include <tarvik.h>

namespace tarvik::cli {
namespace {

std::atomic<int> first_error{0};

}  // namespace

bool flush_output(std::FILE *stream) {
  // Cleared so that a stale value is not reported; a failure that leaves it at zero counts as EIO.
  errno = 0;
  bool failed = std::fflush(stream) != 0 || std::ferror(stream) != 0;
  if (!failed) return true;
  int error = errno != 0 ? errno : EIO;
  int none = 0;
  if (first_error.compare_exchange_strong(none, error)) tarvik_cancel();
  return false;
}

int output_error() { return first_error.load(); }

}  // namespace tarvik::cli
