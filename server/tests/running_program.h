// The tarvik-server program run as a child, as an operator runs it, for the tests of
// the program: its options, exit statuses, log and metrics page.
#ifndef TARVIK_SERVER_TESTS_RUNNING_PROGRAM_H
#define TARVIK_SERVER_TESTS_RUNNING_PROGRAM_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "unique_fd.h"

extern char **environ;

namespace tarvik::server::testing {

// The program, run with its stdout and stderr on pipes.
class program {
 public:
  explicit program(const std::vector<std::string> &args) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      return;
    }
    stdout_.reset(out[0]);
    stderr_.reset(err[0]);
    unique_fd out_write(out[1]);
    unique_fd err_write(err[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
    std::vector<std::string> all = {TARVIK_SERVER_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }

  ~program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Reads stderr until a line holds `part` or timeout_ms passes; the line, or "".
  std::string wait_for_line(const std::string &part, int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      std::size_t newline;
      while ((newline = err_text_.find('\n', scanned_)) != std::string::npos) {
        const std::string line = err_text_.substr(scanned_, newline - scanned_);
        scanned_ = newline + 1;
        if (line.find(part) != std::string::npos) {
          return line;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(stderr_.get(), &err_text_, static_cast<int>(left.count()))) {
        return "";
      }
    }
  }

  // Waits for the exit and collects the rest of both outputs; the exit status, or -1
  // for a signal or a time-out.
  int wait_exit(int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool out_open = true;
    bool err_open = true;
    while (out_open || err_open) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return -1;
      }
      if (out_open) {
        out_open = read_some(stdout_.get(), &out_text_, 10);
      }
      if (err_open) {
        err_open = read_some(stderr_.get(), &err_text_, static_cast<int>(std::min<long>(left.count(), 50)));
      }
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) {
      return -1;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Waits for the exit without reading either output, as a stuck log reader would;
  // the exit status, or -1 for a signal or a time-out.
  int exit_unread(int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  void signal(int number) const { ::kill(pid_, number); }
  const std::string &out() const { return out_text_; }
  const std::string &err() const { return err_text_; }
  bool started() const { return pid_ > 0; }

 private:
  // False at end of stream; true after data or a time-out.
  static bool read_some(int fd, std::string *into, int timeout_ms) {
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, timeout_ms) <= 0) {
      return true;
    }
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      return false;
    }
    into->append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  unique_fd stdout_;
  unique_fd stderr_;
  std::string out_text_;
  std::string err_text_;
  std::size_t scanned_ = 0;
};

}  // namespace tarvik::server::testing

#endif
