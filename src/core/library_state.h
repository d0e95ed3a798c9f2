// The library's one process-wide state. There are no handles: every exported function
// works on `state`, which is constant-initialised so that nothing runs at load.
#ifndef TARVIK_CORE_LIBRARY_STATE_H
#define TARVIK_CORE_LIBRARY_STATE_H

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tarvik.h"

namespace tarvik {

inline constexpr std::size_t SERVER_TEXT_SIZE = 256;
inline constexpr std::size_t PHASE_SIZE = 32;
inline constexpr std::size_t LAST_ERROR_SIZE = 256;
inline constexpr std::size_t PHASE_LABEL_SIZE = 16;

// The longest snapshot that can ever be written: every byte of the server text and of
// the phase escaped as a six-character \u00XX sequence, the longest real yyjson writes
// (-1.7976931348623157e308, 23 characters) four times, the longest int32, and the keys
// with their punctuation. The buffer holds that and the NUL, so a snapshot is never cut.
inline constexpr std::size_t LONGEST_REAL_TEXT = 23;
inline constexpr std::size_t LONGEST_SNAPSHOT =
    sizeof(R"({"server":"","ping_ms":,"jitter_ms":,"download_mbps":,"upload_mbps":,"duration_ms":,"phase":""})") - 1 +
    (SERVER_TEXT_SIZE - 1) * 6 + (PHASE_SIZE - 1) * 6 + 4 * LONGEST_REAL_TEXT +
    sizeof("-2147483648") - 1;
inline constexpr std::size_t RESULT_JSON_SIZE = LONGEST_SNAPSHOT + 1;

// The record of the latest results, bound to one server text.
struct test_result {
  char server[SERVER_TEXT_SIZE];
  double ping_ms;
  double jitter_ms;
  double download_mbps;
  double upload_mbps;
  std::int32_t duration_ms;
  char phase[PHASE_SIZE];
};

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
  test_result result;
  int result_valid;
  char result_json[RESULT_JSON_SIZE] = "{}";
  char last_error[LAST_ERROR_SIZE];
  std::atomic<tarvik_tick_fn> tick;
  std::atomic<int> cancel_requested;
  progress_state progress;
  // The upload payload and its flag live beside this record, in measure/payload.h, so
  // that its 64 KiB of zeros stay out of the library file.
};

extern library_state state;

inline bool cancel_is_requested() {
  return state.cancel_requested.load(std::memory_order_acquire) != 0;
}

}  // namespace tarvik

#endif
