// Ctrl-C: turns SIGINT into a cancel request for the test that is running.
//
// The signal handler only stores a flag. SIGINT is blocked in the thread that creates
// the watch, so every thread started after it (the library's progress thread, the local
// server's workers) blocks it too, and the kernel delivers it to the watcher thread
// alone; no system call of a running test is interrupted. The watcher looks at the flag
// every 20 ms and passes it on with tarvik_cancel(). The handler is reset after the
// first signal, so a second Ctrl-C ends the process at once.
#ifndef TARVIK_CLI_INTERRUPT_H
#define TARVIK_CLI_INTERRUPT_H

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarvik::cli {

class interrupt_watch {
 public:
  interrupt_watch();
  ~interrupt_watch();  // stops and joins the watcher, puts back the old handler
  interrupt_watch(const interrupt_watch &) = delete;
  interrupt_watch &operator=(const interrupt_watch &) = delete;

  // True once SIGINT has arrived; safe from any thread, the library's callback too.
  static bool interrupted();

 private:
  void watch();

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread watcher_;
};

}  // namespace tarvik::cli

#endif
