// The progress reporter: a thread beside a throughput test that reports percent and
// rate so far on a 100 ms slot schedule.
#ifndef TARVIK_MEASURE_PROGRESS_H
#define TARVIK_MEASURE_PROGRESS_H

#include <cstdint>

#include "core/library_state.h"

namespace tarvik {

// Arms progress_state and starts the thread. A thread that cannot be created is no
// failure: the test runs on without periodic reports.
void start_progress(const char *phase, double duration_s);

// Stops the thread and joins it. Called on every way out of a test that started it.
void stop_progress();

// The transfer loop's one duty to the reporter: store the byte total so far.
inline void set_progress_total(std::uint64_t total) {
  state.progress.bytes.store(total, std::memory_order_relaxed);
}

}  // namespace tarvik

#endif
