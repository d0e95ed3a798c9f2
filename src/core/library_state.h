// The library's one process-wide state and the few things done to it directly: the
// last-error text, the cancel flag and the progress callback. There are no handles:
// every exported function works on `state`, which is constant-initialised so that
// nothing runs at load.
#ifndef TARVIK_CORE_LIBRARY_STATE_H
#define TARVIK_CORE_LIBRARY_STATE_H

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/results.h"
#include "tarvik.h"

namespace tarvik {

inline constexpr std::size_t LAST_ERROR_SIZE = 256;
inline constexpr std::size_t PHASE_LABEL_SIZE = 16;

// What a throughput test shares with its progress thread. `stop` and `bytes` cross
// threads; the rest is written before the thread starts or read by the calling thread.
struct progress_state {
  std::int32_t thread_running;
  pthread_t thread;
  char phase_label[PHASE_LABEL_SIZE];
  std::atomic<std::int32_t> stop;
  double duration_s;
  double start_us;
  std::atomic<std::uint64_t> bytes;
};

struct library_state {
  result_record result;
  int result_valid;
  char result_json[RESULT_JSON_SIZE] = "{}";
  char last_error[LAST_ERROR_SIZE];
  std::atomic<tarvik_tick_fn> tick;
  std::atomic<int> cancel_requested;
  progress_state progress;
  // The upload payload and its flag live beside this record, in
  // measure/upload_payload.h, so that its 64 KiB of zeros stay out of the library file.
};

extern library_state state;

inline bool cancel_is_requested() {
  return state.cancel_requested.load(std::memory_order_acquire) != 0;
}

// Clears the cancel request and the last-error text: what tarvik_init does, and what
// the full run does once its arguments have passed.
void rearm();

// Replaces the last-error text with a fixed message of the catalogue (core/messages.h).
void set_error(const char *message);

// Replaces the last-error text with a formatted message, cut to 255 characters.
void set_error_format(const char *format, ...) __attribute__((format(printf, 1, 2)));

void clear_error();

// A progress report: loads the callback once and calls it if one is registered.
void report(const char *phase, int percent, double value);

}  // namespace tarvik

#endif
