/*
 * Records each progress callback of the library in a log shared by the threads. A test calls
 * reset_ticks() on its own thread first, since that stores the thread id by which record_tick()
 * decides whether to read the snapshot, then sets a hook if it wants one and passes
 * tick_callback() to the library.
 */
#include "tick_recorder.h"

#include <atomic>
#include <mutex>

namespace tarvik_test {

namespace {

std::mutex log_mutex;
std::vector<tick_record> log_entries;
std::function<void(const tick_record &)> log_hook;
std::atomic<int> calls_in_progress{0};
std::atomic<bool> overlap_seen{false};
std::thread::id main_thread_id;

void record_tick(const char *phase, int percent, double value) {
  // A count other than 0 on entry means that another call is still inside, its hook included.
  if (calls_in_progress.fetch_add(1) != 0) overlap_seen.store(true);
  tick_record record;
  record.phase = phase != nullptr ? phase : "(null)";
  record.percent = percent;
  record.value = value;
  record.thread = std::this_thread::get_id();
  record.at = std::chrono::steady_clock::now();
  // The snapshot may be read only on the thread that runs the test (the library writes
  // it there); the progress thread's reports leave it empty.
  if (record.thread == main_thread_id) record.snapshot = tarvik_result_json();
  {
    std::lock_guard<std::mutex> lock(log_mutex);
    log_entries.push_back(record);
  }
  // Runs after the lock is released, so a hook may call recorded_ticks(), which takes the same
  // mutex.
  if (log_hook) log_hook(record);
  calls_in_progress.fetch_sub(1);
}

}  // namespace

void reset_ticks() {
  std::lock_guard<std::mutex> lock(log_mutex);
  log_entries.clear();
  log_hook = nullptr;
  overlap_seen.store(false);
  main_thread_id = std::this_thread::get_id();
}

tarvik_tick_fn tick_callback() { return &record_tick; }

void set_tick_hook(std::function<void(const tick_record &)> hook) {
  std::lock_guard<std::mutex> lock(log_mutex);
  log_hook = std::move(hook);
}

std::vector<tick_record> recorded_ticks() {
  std::lock_guard<std::mutex> lock(log_mutex);
  return log_entries;
}

bool ticks_overlapped() { return overlap_seen.load(); }

}  // namespace tarvik_test
