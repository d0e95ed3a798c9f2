#include "server_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

extern char **environ;

namespace tarvik_test {

namespace {

constexpr std::size_t KEPT_STDERR = 1 << 20;
constexpr int STOP_WAIT_MS = 10000;

using clock_type = std::chrono::steady_clock;

int ms_left(clock_type::time_point until) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_type::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

server_program::server_program(const std::string &program,
                               const std::vector<std::string> &arguments) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return;
  }
  stdout_.reset(out[0]);
  tarvik::unique_fd out_write(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    return;
  }
  stderr_.reset(err[0]);
  tarvik::unique_fd err_write(err[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  std::vector<std::string> words = {program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char *> argv;
  for (std::string &word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  started_ = pid_ > 0;
}

server_program::~server_program() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

int server_program::read_for(int timeout_ms) {
  if (!stdout_ && !stderr_) {
    return -1;
  }
  // A pipe already at its end has the descriptor -1, which poll skips.
  pollfd watch[2] = {{stdout_.get(), POLLIN, 0}, {stderr_.get(), POLLIN, 0}};
  if (::poll(watch, 2, timeout_ms) <= 0) {
    return 0;
  }
  char buffer[4096];
  for (int i = 0; i < 2; ++i) {
    if (watch[i].revents == 0) {
      continue;
    }
    tarvik::unique_fd &pipe = i == 0 ? stdout_ : stderr_;
    const ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
    if (n <= 0) {
      pipe.reset();
      continue;
    }
    std::string &text = i == 0 ? out_text_ : err_text_;
    // Past the limit stderr is still read but dropped, so the child does not block on a full pipe.
    // The size is tested before the append: 1048575 bytes held plus a full buffer of 4096 make
    // 1052671.
    if (i == 0 || text.size() < KEPT_STDERR) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  return 1;
}

void server_program::read_waiting() {
  // Bounded: a program that writes without pause cannot keep this call going.
  for (int i = 0; i < 4096 && read_for(0) > 0; ++i) {
  }
}

int server_program::port_after(const std::string &words, int timeout_ms) {
  const std::string lead = words + "127.0.0.1:";
  const auto until = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    const std::size_t at = err_text_.find(lead);
    // Only a whole line: the port's digits may still be on their way.
    if (at != std::string::npos && err_text_.find('\n', at) != std::string::npos) {
      const int port = std::atoi(err_text_.c_str() + at + lead.size());
      return port > 0 ? port : -1;
    }
    const int left = ms_left(until);
    if (left == 0) {
      return -1;
    }
    if (read_for(left) < 0) {
      // Both pipes ended: the program is ending; running() says so once it has.
      while (running() && ms_left(until) > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return -1;
    }
  }
}

int server_program::port(int timeout_ms) {
  // Only a found port is kept; after -1 the next call searches again with its own time-out.
  if (port_ < 0) {
    port_ = port_after("listening on ", timeout_ms);
  }
  return port_;
}

int server_program::metrics_port(int timeout_ms) {
  if (metrics_port_ < 0) {
    metrics_port_ = port_after("metrics on http://", timeout_ms);
  }
  return metrics_port_;
}

std::string server_program::wait_for_line(const std::string &part, int timeout_ms) {
  const auto until = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    std::size_t newline;
    while ((newline = err_text_.find('\n', scanned_)) != std::string::npos) {
      const std::string line = err_text_.substr(scanned_, newline - scanned_);
      // Lines passed over are used up as well: after a wait that returned the second of two lines,
      // a later wait cannot find the first. An unfinished line stays for the next read.
      scanned_ = newline + 1;
      if (line.find(part) != std::string::npos) {
        return line;
      }
    }
    const int left = ms_left(until);
    if (left == 0 || read_for(left) < 0) {
      return "";
    }
  }
}

int server_program::collected(int status) {
  // Once collected, the number can go to another process, so it is forgotten before a signal could
  // reach the wrong one.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int server_program::wait_exit(int timeout_ms) {
  if (pid_ <= 0) {
    return -1;
  }
  // Reading comes before waiting, since a child blocked on a full pipe would not exit. On a
  // time-out pid_ stays set, so the wait can be repeated.
  const auto until = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  // Both pipes reach their end when the program has ended (nothing else holds them).
  while (read_for(std::min(ms_left(until), 50)) >= 0) {
    if (ms_left(until) == 0) {
      return -1;
    }
  }
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) != pid_) {
    if (ms_left(until) == 0) {
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return collected(status);
}

int server_program::exit_unread(int timeout_ms) {
  const auto until = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  while (pid_ > 0 && ms_left(until) > 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      return collected(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

int server_program::stop() {
  if (pid_ <= 0) {
    return -1;
  }
  ::kill(pid_, SIGTERM);
  const int status = wait_exit(STOP_WAIT_MS);
  // wait_exit() gives -1 for a death by signal and for a time-out alike; pid_ still set marks the
  // time-out.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
  }
  return status;
}

bool server_program::running() const {
  if (pid_ <= 0) {
    return false;
  }
  siginfo_t info{};
  // WNOWAIT leaves an ended program to the waits, which collect its status.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return false;
  }
  // With WNOHANG, waitid succeeds and leaves si_pid 0 while the child has not ended.
  return info.si_pid == 0;
}

void server_program::signal(int number) const {
  // Without this test, kill(-1) would signal every process that this one may signal.
  if (pid_ > 0) {
    ::kill(pid_, number);
  }
}

const std::string &server_program::out() {
  read_waiting();
  return out_text_;
}

const std::string &server_program::err() {
  read_waiting();
  return err_text_;
}

}  // namespace tarvik_test
