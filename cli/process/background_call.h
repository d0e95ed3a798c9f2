// A call that may outlive the caller's patience. The library looks at its cancel flag
// only between its steps, so a cancelled test can still wait out a connection or reply
// limit of seconds; the command runs such calls on a thread of their own and, once an
// interrupt has come and the call has had a short grace to notice it, stops waiting.
// The thread is then left running: the process ends from finish_process() without
// joining it, and the process's exit closes whatever the call had open.
//
// The work must own everything it touches (capture by value, results in the shared
// state), since the caller's frame may be gone before the work returns.
#ifndef TARVIK_CLI_PROCESS_BACKGROUND_CALL_H
#define TARVIK_CLI_PROCESS_BACKGROUND_CALL_H

#include <chrono>
#include <functional>
#include <memory>

namespace tarvik::cli {

// How long a call may go on after an interrupt before the command stops waiting.
inline constexpr std::chrono::milliseconds INTERRUPT_GRACE{100};

class background_call {
 public:
  explicit background_call(std::function<void()> work);
  // Joins a call that has returned; leaves one that has not.
  ~background_call();
  background_call(const background_call &) = delete;
  background_call &operator=(const background_call &) = delete;

  // Waits for the work to return, or for an interrupt and then the grace. True when
  // the work returned: what it wrote is then safe to read.
  bool wait();

 private:
  struct control;
  std::shared_ptr<control> control_;
};

// True once a call was left running.
bool call_left_running();

// The end of the process with status: returns it when every call has been joined, else
// flushes the standard streams and ends the process here, without running destructors
// that a running call could still reach.
int finish_process(int status);

}  // namespace tarvik::cli

#endif
