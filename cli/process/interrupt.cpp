#include "process/interrupt.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <system_error>
#include <tarvik.h>

namespace tarvik::cli {
namespace {

std::atomic<int> first_signal{0};
// The eventfd that the waits poll; it lives from the watch's start to the process's end,
// so that a wait on another thread never polls a closed descriptor.
std::atomic<int> interrupt_fd{-1};

// A repeat this soon after the first signal is the same request, not a second one:
// `timeout` signals the command and then its process group, and a kill sent to a group
// from a script can reach the command twice. A person pressing Ctrl-C again is slower.
constexpr std::chrono::milliseconds SAME_REQUEST{300};

sigset_t watched_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void signal_eventfd(int fd) {
  std::uint64_t one = 1;
  // An eventfd write of 8 bytes is never short and cannot overflow from one write.
  [[maybe_unused]] ssize_t written = write(fd, &one, sizeof one);
}

}  // namespace

interrupt_watch::interrupt_watch() {
  sigset_t set = watched_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signals_.reset(signalfd(-1, &set, SFD_CLOEXEC));
  stop_.reset(eventfd(0, EFD_CLOEXEC));
  if (!signals_ || !stop_) throw std::system_error(errno, std::generic_category(), "signalfd");
  if (interrupt_fd.load() < 0) {
    // Kept open for the life of the process, see interrupt_fd.
    int fd = eventfd(0, EFD_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    interrupt_fd.store(fd);
  }
  watcher_ = std::thread([this] { watch(); });
}

interrupt_watch::~interrupt_watch() {
  signal_eventfd(stop_.get());
  watcher_.join();
}

bool interrupt_watch::interrupted() { return first_signal.load(std::memory_order_acquire) != 0; }

int interrupt_watch::signal_number() { return first_signal.load(std::memory_order_acquire); }

int interrupt_watch::fd() { return interrupt_fd.load(); }

void interrupt_watch::watch() {
  std::chrono::steady_clock::time_point first_at;
  for (;;) {
    pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return;
    signalfd_siginfo info{};
    if (read(signals_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    int number = static_cast<int>(info.ssi_signo);
    const auto now = std::chrono::steady_clock::now();
    if (interrupted()) {
      if (now - first_at < SAME_REQUEST) continue;
      // Asked twice: the person does not want to wait for the output either.
      _exit(128 + signal_number());
    }
    first_at = now;
    first_signal.store(number, std::memory_order_release);
    tarvik_cancel();
    signal_eventfd(interrupt_fd.load());
  }
}

int interrupted_exit_status() {
  int number = interrupt_watch::signal_number();
  return 128 + (number == 0 ? SIGINT : number);
}

const char *interrupt_signal_name() {
  switch (interrupt_watch::signal_number()) {
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "SIGINT";
  }
}

}  // namespace tarvik::cli
