#include "interrupt.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <tarvik.h>

namespace tarvik::cli {
namespace {

// A lock-free atomic is safe to store from a signal handler, and unlike a plain
// sig_atomic_t it is also visible to the other threads that read it.
std::atomic<int> sigint_seen{0};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr auto POLL_INTERVAL = std::chrono::milliseconds(20);

struct sigaction previous_action {};

extern "C" void on_sigint(int) { sigint_seen.store(1, std::memory_order_relaxed); }

sigset_t sigint_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

interrupt_watch::interrupt_watch() {
  sigset_t set = sigint_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  struct sigaction action {};
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &action, &previous_action);

  watcher_ = std::thread([this] { watch(); });
}

interrupt_watch::~interrupt_watch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  watcher_.join();
  sigaction(SIGINT, &previous_action, nullptr);
}

bool interrupt_watch::interrupted() { return sigint_seen.load(std::memory_order_relaxed) != 0; }

void interrupt_watch::watch() {
  sigset_t set = sigint_set();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // The cancel request is repeated while the flag stays set: it is cheap, and it also
    // reaches a test that starts right after the library's request was cleared.
    if (interrupted()) tarvik_cancel();
    wake_.wait_for(lock, POLL_INTERVAL, [this] { return stopping_; });
  }
  // A signal that arrives from here on stays pending in the blocked threads, and the
  // process ends without ever taking it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace tarvik::cli
