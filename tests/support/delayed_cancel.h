// Calls tarvik_cancel() from a thread of its own after a delay, as an application's
// second thread would, and remembers when it did.
#ifndef TARVIK_TESTS_SUPPORT_DELAYED_CANCEL_H
#define TARVIK_TESTS_SUPPORT_DELAYED_CANCEL_H

#include <atomic>
#include <chrono>
#include <thread>

#include "tarvik.h"

namespace tarvik_test {

class delayed_cancel {
 public:
  explicit delayed_cancel(std::chrono::milliseconds delay)
      : thread_([this, delay] {
          std::this_thread::sleep_for(delay);
          fired_at_.store(std::chrono::steady_clock::now());
          tarvik_cancel();
        }) {}
  ~delayed_cancel() { join(); }
  delayed_cancel(const delayed_cancel &) = delete;
  delayed_cancel &operator=(const delayed_cancel &) = delete;

  void join() {
    if (thread_.joinable()) thread_.join();
  }

  // When the cancel was made; call after join().
  std::chrono::steady_clock::time_point fired_at() const { return fired_at_.load(); }

 private:
  std::atomic<std::chrono::steady_clock::time_point> fired_at_{};
  std::thread thread_;
};

}  // namespace tarvik_test

#endif
