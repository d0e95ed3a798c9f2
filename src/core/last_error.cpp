#include "core/last_error.h"

#include <cstdarg>
#include <cstdio>

#include "core/library_state.h"

namespace tarvik {

void set_error(const char *message) {
  std::snprintf(state.last_error, sizeof state.last_error, "%s", message);
}

void set_error_format(const char *format, ...) {
  // Formatted in full into a scratch text of the same size, then copied, so that the
  // message is cut, never overrun.
  char scratch[LAST_ERROR_SIZE];
  va_list args;
  va_start(args, format);
  std::vsnprintf(scratch, sizeof scratch, format, args);
  va_end(args);
  std::snprintf(state.last_error, sizeof state.last_error, "%s", scratch);
}

void clear_error() { state.last_error[0] = '\0'; }

}  // namespace tarvik
