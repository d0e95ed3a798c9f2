/*
 * Spawns a program with its standard error on a pipe, and a reader thread gathers what it writes
 * into a buffer guarded by a mutex. start() polls that buffer for the port line while running()
 * watches for an early death. stop() ends the child, collects its status and then joins the
 * reader, and the destructor calls it too.
 */
#include "server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "process_census.h"

extern char **environ;

namespace tarvik_hostile {

using namespace tarvik_test;

server_process::~server_process() { stop(); }

bool server_process::start(const std::string &program, const std::vector<std::string> &arguments,
                           std::string *error) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the dup2 action makes a copy without that
  // flag, as its standard error.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = "pipe2 failed";
    return false;
  }
  tarvik::unique_fd write_end(fds[1]);
  stderr_.reset(fds[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
  std::vector<std::string> words = {program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char *> argv;
  // These pointers refer into words, which must stay unchanged until the spawn returns.
  for (auto &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    *error = "cannot start " + program;
    return false;
  }
  // With our copy of the write end closed, the reader sees end of file once the last process
  // holding the other end is gone.
  write_end.reset();
  reader_ = std::thread([this] { read_output(); });
  name_peer_thread(reader_.native_handle(), "srv-log");

  const std::string listening = "listening on 127.0.0.1:";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = output();
    const std::size_t at = text.find(listening);
    // Waiting for the line's end avoids taking a port from half a line, such as 43 out of 43210.
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
      port_ = std::atoi(text.c_str() + at + listening.size());
      return port_ > 0;
    }
    if (!running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *error = "the server did not report its port; it wrote: " + output();
  stop();
  return false;
}

void server_process::read_output() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(stderr_.get(), buffer, sizeof buffer);
    if (n <= 0) return;
    // The lock is taken after the blocking read, so output() never waits for the server to write.
    // Reading goes on even when the text is no longer kept, or a full pipe would stall the server.
    std::lock_guard<std::mutex> lock(mutex_);
    // Enough for every start-up line and a sanitizer report; a flood of log lines is
    // not kept.
    if (output_.size() < (1 << 20)) output_.append(buffer, static_cast<std::size_t>(n));
  }
}

bool server_process::running() {
  if (pid_ < 0) return false;
  siginfo_t info{};
  // WNOWAIT leaves an ended process to stop(), which collects its status.
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  // With WNOHANG, si_pid stays 0 while the child has not ended.
  return info.si_pid == 0;
}

int server_process::stop() {
  if (pid_ < 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  bool ended = false;
  // 1000 rounds of 10 ms make up the 10 s of grace before SIGKILL.
  for (int i = 0; i < 1000 && !ended; ++i) {
    ended = waitpid(pid_, &status, WNOHANG) == pid_;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  // Clearing the pid makes a second stop() return -1 without signalling a number the system may
  // have reused.
  pid_ = -1;
  // The reader uses the pipe until it returns, so it is joined before the descriptor is closed.
  if (reader_.joinable()) reader_.join();
  stderr_.reset();
  if (!ended || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string server_process::output() {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_;
}

}  // namespace tarvik_hostile
