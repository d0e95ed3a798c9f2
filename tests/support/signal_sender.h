// Interrupts one thread's blocking system calls with SIGUSR1 at chosen moments, to show
// that the library goes on through EINTR. The handler is installed without SA_RESTART,
// so every interrupted call really returns EINTR. It stays installed for the life of
// the process: a signal still on its way when a sender ends must never meet the
// default action, which would end the process.
#ifndef TARVIK_TESTS_SUPPORT_SIGNAL_SENDER_H
#define TARVIK_TESTS_SUPPORT_SIGNAL_SENDER_H

#include <pthread.h>

#include <chrono>
#include <thread>
#include <vector>

namespace tarvik_test {

class signal_sender {
 public:
  // Sends one SIGUSR1 to `target` at each offset from now.
  signal_sender(pthread_t target, std::vector<std::chrono::milliseconds> offsets);
  ~signal_sender();
  signal_sender(const signal_sender &) = delete;
  signal_sender &operator=(const signal_sender &) = delete;

  // Waits until every signal has been sent.
  void join();

  // How many SIGUSR1 the process has handled since it started.
  static int handled();

 private:
  std::thread thread_;
};

}  // namespace tarvik_test

#endif
