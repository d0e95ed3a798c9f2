// Records every progress report that the library makes. The library's callback carries
// no user data, so the recorder is one process-wide log; each test resets it first.
#ifndef TARVIK_TESTS_SUPPORT_TICK_RECORDER_H
#define TARVIK_TESTS_SUPPORT_TICK_RECORDER_H

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tarvik.h"

namespace tarvik_test {

struct tick_record {
  std::string phase;
  int percent = 0;
  double value = 0.0;
  std::thread::id thread;
  std::chrono::steady_clock::time_point at;
  std::string snapshot;  // tarvik_result_json() at the call, read on the calling thread only
};

// Clears the log and the hook.
void reset_ticks();

// The callback to hand to tarvik_set_tick().
tarvik_tick_fn tick_callback();

// Runs inside every report, after it has been logged, on the reporting thread. Set it
// before the test starts; reset_ticks() removes it.
void set_tick_hook(std::function<void(const tick_record &)> hook);

// The reports so far, in the order they were made.
std::vector<tick_record> recorded_ticks();

// True when two reports ever ran at the same time.
bool ticks_overlapped();

}  // namespace tarvik_test

#endif
