#include "signal_sender.h"

#include <signal.h>

#include <atomic>
#include <cstring>

namespace tarvik_test {

namespace {

std::atomic<int> handled_count{0};

void count_signal(int) { handled_count.fetch_add(1); }

void install_handler_once() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: interrupted calls fail with EINTR
    return sigaction(SIGUSR1, &action, nullptr) == 0;
  }();
  (void)installed;
}

}  // namespace

signal_sender::signal_sender(pthread_t target, std::vector<std::chrono::milliseconds> offsets) {
  install_handler_once();
  const auto start = std::chrono::steady_clock::now();
  thread_ = std::thread([target, start, offsets = std::move(offsets)] {
    for (const auto offset : offsets) {
      // Offsets count from the constructor, not from the last signal: 10 and 30 send at 10 and 30
      // ms, and one already past sends at once.
      std::this_thread::sleep_until(start + offset);
      // The target thread must still exist at the last offset.
      pthread_kill(target, SIGUSR1);
    }
  });
}

signal_sender::~signal_sender() { join(); }

void signal_sender::join() {
  if (thread_.joinable()) thread_.join();
}

int signal_sender::handled() { return handled_count.load(); }

}  // namespace tarvik_test
