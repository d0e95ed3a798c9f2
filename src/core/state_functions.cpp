// The six exported functions that are not tests: they set or read the library state.
#include "core/library_state.h"
#include "tarvik.h"

using tarvik::state;

extern "C" {

int tarvik_init(void) {
  tarvik::rearm();
  return 0;
}

void tarvik_cleanup(void) {
  // Nothing to release: between calls the library holds no socket, thread or memory.
}

// Takes effect from the next report; one already under way on another thread finishes
// (see report() in library_state.cpp).
void tarvik_set_tick(tarvik_tick_fn fn) { state.tick.store(fn, std::memory_order_release); }

void tarvik_cancel(void) { state.cancel_requested.store(1, std::memory_order_release); }

// Both texts may be read from inside a report, on the calling thread or the progress
// thread: neither is rewritten while a report runs (a throughput test publishes before
// it starts its progress thread and writes again only once it has joined it).
const char *tarvik_result_json(void) { return state.result_json; }

const char *tarvik_last_error(void) { return state.last_error; }

}  // extern "C"
