#include "worker_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>

#include "unique_fd.h"

extern char **environ;

namespace tarvik_hostile {

namespace {

using tarvik::unique_fd;

struct worker {
  pid_t pid = -1;
  unique_fd output;
  std::string pending;                   // bytes of a line not yet complete
  std::optional<std::uint64_t> current;  // seed started and not yet done
  std::chrono::steady_clock::time_point deadline;
  bool open = true;
};

pid_t spawn(const std::vector<std::string> &arguments, unique_fd *output) {
  int fds[2];
  // Close-on-exec keeps these ends out of the workers; the dup2 onto standard output makes a copy
  // without the flag. If another worker inherited a write end, this pipe would not reach end of
  // file when its own worker exits.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  unique_fd read_end(fds[0]);
  unique_fd write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  std::vector<std::string> words = {"/proc/self/exe"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char *> argv;
  // argv points into the strings of words, so words must not change until the spawn has returned.
  for (auto &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  *output = std::move(read_end);
  return pid;
}

// For "done 7 FAIL 12.5 ok\tbad phase" the stream yields seed 7, FAIL and 12.5, and the rest
// splits at the tab into result "ok" and problem "bad phase".
void take_line(worker &w, const std::string &line, std::vector<seed_report> *reports) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  if (word == "start") {
    std::uint64_t seed = 0;
    in >> seed;
    w.current = seed;
  } else if (word == "done") {
    seed_report r;
    std::string verdict;
    in >> r.seed >> verdict >> r.elapsed_ms;
    in.get();  // the space before the result
    std::string rest;
    std::getline(in, rest);
    const std::size_t tab = rest.find('\t');
    r.result = rest.substr(0, tab);
    if (tab != std::string::npos) r.problem = rest.substr(tab + 1);
    r.passed = verdict == "pass";
    reports->push_back(r);
    w.current.reset();
  }
}

void read_output(worker &w, std::vector<seed_report> *reports) {
  char buffer[4096];
  const ssize_t n = read(w.output.get(), buffer, sizeof buffer);
  if (n <= 0) {
    w.open = false;
    return;
  }
  w.pending.append(buffer, static_cast<std::size_t>(n));
  std::size_t end;
  // One read can hold several lines or stop in the middle of one; an unfinished tail stays in
  // pending for the next read.
  while ((end = w.pending.find('\n')) != std::string::npos) {
    take_line(w, w.pending.substr(0, end), reports);
    w.pending.erase(0, end + 1);
  }
}

// Waits for the worker's exit; a death or an error exit fails the seed it was on.
void finish(worker &w, bool killed, std::vector<seed_report> *reports) {
  int status = 0;
  waitpid(w.pid, &status, 0);
  std::string problem;
  if (killed) {
    problem = "hung: the worker was still running at its deadline";
  } else if (WIFSIGNALED(status)) {
    problem = std::string("the worker died of signal ") + std::to_string(WTERMSIG(status)) + " (" +
              strsignal(WTERMSIG(status)) + ")";
  } else if (WEXITSTATUS(status) != 0) {
    problem = "the worker exited with status " + std::to_string(WEXITSTATUS(status)) +
              " (a sanitizer report is on standard error)";
  }
  if (problem.empty()) return;
  seed_report r;
  r.seed = w.current.value_or(0);
  r.result = "none";
  r.problem = w.current ? problem + " during this seed" : problem + " between seeds";
  reports->push_back(r);
}

}  // namespace

std::vector<seed_report> run_workers(const std::vector<worker_job> &jobs) {
  std::vector<seed_report> reports;
  // Sized once and not resized later, since owners holds pointers into it.
  std::vector<worker> workers(jobs.size());
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    workers[i].pid = spawn(jobs[i].arguments, &workers[i].output);
    workers[i].deadline = now + std::chrono::milliseconds(jobs[i].deadline_ms);
    if (workers[i].pid < 0) {
      workers[i].open = false;
      reports.push_back({0, false, 0.0, "none", "could not start a worker"});
    }
  }
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<worker *> owners;
    for (auto &w : workers) {
      if (!w.open) continue;
      fds.push_back({w.output.get(), POLLIN, 0});
      owners.push_back(&w);
    }
    if (fds.empty()) break;
    // The 200 ms limit lets deadlines be checked even while no worker prints.
    poll(fds.data(), fds.size(), 200);
    const auto t = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < fds.size(); ++i) {
      worker &w = *owners[i];
      if (fds[i].revents != 0) read_output(w, &reports);
      if (!w.open) {
        finish(w, false, &reports);
      } else if (t > w.deadline) {
        kill(w.pid, SIGKILL);
        w.open = false;
        finish(w, true, &reports);
      }
    }
  }
  return reports;
}

void print_start(std::uint64_t seed) {
  std::printf("start %llu\n", static_cast<unsigned long long>(seed));
  // Flushed at once: text still in the buffer is lost if the seed then kills the process, and the
  // parent could not name the seed.
  std::fflush(stdout);
}

void print_done(const seed_report &report) {
  std::string problem = report.problem;
  for (char &c : problem) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  std::string result = report.result;
  for (char &c : result) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  std::printf("done %llu %s %.1f %s\t%s\n", static_cast<unsigned long long>(report.seed),
              report.passed ? "pass" : "FAIL", report.elapsed_ms, result.c_str(), problem.c_str());
  std::fflush(stdout);
}

}  // namespace tarvik_hostile
