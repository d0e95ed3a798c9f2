/*
 * Forwards progress to the callback; a single load keeps the tested and called pointer identical.
 */
#include "core/report.h"

#include "core/library_state.h"

namespace tarvik {

void report(const char *phase, int percent, double value) {
  tarvik_tick_fn fn = state.tick.load(std::memory_order_acquire);
  if (fn) fn(phase, percent, value);
}

}  // namespace tarvik
