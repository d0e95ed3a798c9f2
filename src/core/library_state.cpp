#include "core/library_state.h"

#include <cstdarg>
#include <cstdio>

namespace tarvik {

// constinit: the whole state is laid out by the compiler, so loading the library runs
// no code. Everything is zero except the snapshot, which starts as "{}".
constinit library_state state{};

void rearm() {
  state.cancel_requested.store(0, std::memory_order_release);
  clear_error();
}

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

// The callback is loaded once and then called, without a lock: a tarvik_set_tick() on
// another thread after the load does not stop this report, which may still arrive
// after that call has returned. A lock held across the call would instead block
// tarvik_set_tick() for as long as the host's callback runs, and deadlock a callback
// that calls it.
void report(const char *phase, int percent, double value) {
  tarvik_tick_fn fn = state.tick.load(std::memory_order_acquire);
  if (fn) fn(phase, percent, value);
}

}  // namespace tarvik
