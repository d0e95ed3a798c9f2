#include "measure/progress.h"

#include <pthread.h>
#include <time.h>

#include <cstdio>

#include "core/library_clock.h"
#include "core/library_state.h"

namespace tarvik {

// constinit: laid out by the compiler, like the library state.
constinit progress_state progress_data{};

namespace {

inline constexpr double SLOT_US = 100000.0;
inline constexpr int SLEEP_MS = 100;
inline constexpr int SLICE_MS = 5;
// A final report is owed only when at least this much of the last slot has passed.
inline constexpr double FINAL_SLOT_MIN_US = 90000.0;

progress_state &progress = progress_data;

bool stop_requested() { return progress.stop.load(std::memory_order_relaxed) != 0; }

double bytes_as_mbps(double seconds) {
  if (seconds <= 0.0) return 0.0;
  const auto bytes = static_cast<double>(progress.bytes.load(std::memory_order_relaxed));
  return bytes * 8.0 / 1000000.0 / seconds;
}

// The rate so far: the count divided by the time elapsed when it was read. A slot's own
// time lies 100 ms or more before its report, and dividing by it would overstate the
// rate by (slot + 1) / slot or more.
double rate_now() { return bytes_as_mbps((monotonic_us() - progress.window.start_us) / 1000000.0); }

// Sleeps 100 ms in 5 ms slices, so that a stop is seen within about 5 ms.
void sleep_one_slot() {
  int remaining = SLEEP_MS;
  while (remaining > 0) {
    if (stop_requested()) return;
    const int slice = remaining < SLICE_MS ? remaining : SLICE_MS;
    remaining -= slice;
    const timespec ts{0, static_cast<long>(slice) * 1000000L};
    nanosleep(&ts, nullptr);
  }
}

void *progress_thread_main(void *) {
  // Slot k stands for start_us + k x 100 ms; each report carries its slot's moment, so
  // a late wake-up reports every slot it missed, in order.
  double slot_us = progress.window.start_us;
  for (;;) {
    if (stop_requested()) return nullptr;
    sleep_one_slot();
    if (stop_requested()) return nullptr;

    const double now_us = monotonic_us();
    if (now_us >= progress.window.end_us) {
      if (now_us - slot_us >= FINAL_SLOT_MIN_US) {
        // Over the nominal length, not the elapsed time.
        report(progress.phase_label, 100, bytes_as_mbps(progress.window.seconds()));
      }
      return nullptr;
    }

    while (now_us - slot_us >= SLOT_US) {
      const double t = (slot_us - progress.window.start_us) / 1000000.0;
      int percent = static_cast<int>(t / progress.window.seconds() * 100.0);
      if (percent > 100) percent = 100;
      // Slot 0 stands for the start itself: nothing can have moved by then.
      report(progress.phase_label, percent, t > 0.0 ? rate_now() : 0.0);
      slot_us += SLOT_US;
    }
    if (stop_requested()) return nullptr;
  }
}

}  // namespace

void start_progress(const char *phase, const test_window &window) {
  progress.bytes.store(0, std::memory_order_relaxed);
  progress.window = window;
  std::snprintf(progress.phase_label, sizeof progress.phase_label, "%s", phase);
  progress.stop.store(0, std::memory_order_relaxed);
  if (progress.thread_running) {
    pthread_join(progress.thread, nullptr);
    progress.thread_running = 0;
  }
  if (pthread_create(&progress.thread, nullptr, progress_thread_main, nullptr) == 0) {
    progress.thread_running = 1;
  }
}

void stop_progress() {
  progress.stop.store(1, std::memory_order_relaxed);
  if (progress.thread_running) {
    pthread_join(progress.thread, nullptr);
    progress.thread_running = 0;
  }
}

}  // namespace tarvik
