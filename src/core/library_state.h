// The library's one process-wide state and the few things done to it directly: the
// last-error text, the cancel flag and the progress callback. There are no handles:
// every exported function works on `state`, which is constant-initialised so that
// nothing runs at load.
#ifndef TARVIK_CORE_LIBRARY_STATE_H
#define TARVIK_CORE_LIBRARY_STATE_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/results.h"
#include "tarvik.h"

namespace tarvik {

inline constexpr std::size_t LAST_ERROR_SIZE = 256;
struct library_state {
  result_record result;
  int result_valid;
  char result_json[RESULT_JSON_SIZE] = "{}";
  char last_error[LAST_ERROR_SIZE];
  std::atomic<tarvik_tick_fn> tick;
  std::atomic<int> cancel_requested;
  // Beside this record live the progress reporter's state (measure/progress.h), which
  // only the throughput tests touch, and the upload payload (measure/upload_payload.h),
  // whose 64 KiB of zeros stay out of the library file.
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
