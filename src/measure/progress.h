// The progress reporter: a thread beside a throughput test that reports percent and
// rate so far on a 100 ms slot schedule.
#ifndef TARVIK_MEASURE_PROGRESS_H
#define TARVIK_MEASURE_PROGRESS_H

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/library_clock.h"

namespace tarvik {

inline constexpr std::size_t PHASE_LABEL_SIZE = 16;

// The time a throughput test measures, on the library clock. Read once when the test
// starts, so that the loop, the reporter and the rate agree on where it ends.
struct test_window {
  double start_us;
  double end_us;

  static test_window starting_now(int duration_ms) {
    const double now_us = monotonic_us();
    return {now_us, now_us + duration_ms * 1000.0};
  }
  double seconds() const { return (end_us - start_us) / 1000000.0; }
};

// What a throughput test shares with its progress thread. `stop` and `bytes` cross
// threads; the rest is written before the thread starts or read by the calling thread.
struct progress_state {
  std::int32_t thread_running;
  pthread_t thread;
  char phase_label[PHASE_LABEL_SIZE];
  std::atomic<std::int32_t> stop;
  test_window window;
  std::atomic<std::uint64_t> bytes;
};

// The one progress state of the process (one test runs at a time), beside the library
// state like the upload payload.
extern progress_state progress_data;

// Arms progress_data for the test's window and starts the thread. A thread that cannot
// be created is no failure: the test runs on without periodic reports.
void start_progress(const char *phase, const test_window &window);

// Stops the thread and joins it. Called on every way out of a test that started it.
void stop_progress();

// The transfer loop's one duty to the reporter: store the byte total so far.
inline void set_progress_total(std::uint64_t total) {
  progress_data.bytes.store(total, std::memory_order_relaxed);
}

}  // namespace tarvik

#endif
