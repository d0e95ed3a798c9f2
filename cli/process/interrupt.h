// Ctrl-C, SIGTERM and SIGHUP: each turns into a cancel request for what is running.
//
// The three signals are blocked in the thread that creates the watch, so every thread
// started after it (the library's, the prober's, the local server's) blocks them too,
// and no system call of a running test is interrupted. A watcher thread takes them
// from a signalfd: the first one is recorded, passed to the library with tarvik_cancel()
// and made visible to every wait of the command through an eventfd that stays readable
// from then on. A second signal ends the process at once.
#ifndef TARVIK_CLI_PROCESS_INTERRUPT_H
#define TARVIK_CLI_PROCESS_INTERRUPT_H

#include <thread>

#include "unique_fd.h"

namespace tarvik::cli {

class interrupt_watch {
 public:
  interrupt_watch();
  ~interrupt_watch();  // stops and joins the watcher
  interrupt_watch(const interrupt_watch &) = delete;
  interrupt_watch &operator=(const interrupt_watch &) = delete;

  // True once one of the signals has arrived; safe from any thread, the library's
  // callback too.
  static bool interrupted();
  // The signal that arrived first, 0 before any.
  static int signal_number();
  // A descriptor that becomes readable when the first signal arrives and stays so, for
  // poll() next to a socket; -1 while no watch exists.
  static int fd();

 private:
  void watch();

  unique_fd signals_;
  unique_fd stop_;  // an eventfd: the destructor writes it to end the watcher
  std::thread watcher_;
};

// 128 + the signal's number, as shells report a process ended by it.
int interrupted_exit_status();

// "SIGINT", "SIGTERM" or "SIGHUP".
const char *interrupt_signal_name();

}  // namespace tarvik::cli

#endif
