#include "process/background_call.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <tarvik.h>

#include "process/interrupt.h"
#include "unique_fd.h"

namespace tarvik::cli {
namespace {

std::atomic<bool> left_running{false};

}  // namespace

struct background_call::control {
  unique_fd done_fd;  // an eventfd, written when the work has returned
  std::mutex mutex;
  bool done = false;
  std::thread thread;
};

background_call::background_call(std::function<void()> work)
    : control_(std::make_shared<control>()) {
  control_->done_fd.reset(eventfd(0, EFD_CLOEXEC));
  if (!control_->done_fd) throw std::system_error(errno, std::generic_category(), "eventfd");
  // The thread holds the control block too, so that it outlives this object.
  control_->thread = std::thread([c = control_, work = std::move(work)] {
    work();
    {
      std::lock_guard<std::mutex> lock(c->mutex);
      c->done = true;
    }
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(c->done_fd.get(), &one, sizeof one);
  });
}

background_call::~background_call() {
  if (!control_->thread.joinable()) return;
  bool done = false;
  {
    std::lock_guard<std::mutex> lock(control_->mutex);
    done = control_->done;
  }
  if (done) {
    control_->thread.join();
  } else {
    left_running.store(true);
    control_->thread.detach();
  }
}

bool background_call::wait() {
  using steady = std::chrono::steady_clock;
  steady::time_point give_up = steady::time_point::max();
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(control_->mutex);
      if (control_->done) break;
    }
    bool interrupted = interrupt_watch::interrupted();
    if (interrupted && give_up == steady::time_point::max()) {
      tarvik_cancel();
      give_up = steady::now() + INTERRUPT_GRACE;
    }
    int timeout = -1;
    if (interrupted) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - steady::now()).count();
      if (left <= 0) return false;
      timeout = static_cast<int>(left);
    }
    pollfd fds[2] = {{control_->done_fd.get(), POLLIN, 0}, {interrupt_watch::fd(), POLLIN, 0}};
    // Once interrupted the second descriptor stays readable: only the first is watched.
    int count = interrupted || fds[1].fd < 0 ? 1 : 2;
    if (poll(fds, static_cast<nfds_t>(count), timeout) < 0 && errno != EINTR) {
      // No way to wait without spinning: a short sleep keeps the loop bounded in cost.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  control_->thread.join();
  return true;
}

bool call_left_running() { return left_running.load(); }

int finish_process(int status) {
  if (!call_left_running()) return status;
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace tarvik::cli
