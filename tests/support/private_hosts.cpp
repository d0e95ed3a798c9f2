#include "private_hosts.h"

#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tarvik.h"
#include "unique_fd.h"

namespace tarvik_test {

using tarvik::unique_fd;

namespace {

// What the child sends back, in one write that fits an atomic pipe write.
struct child_report {
  int ran;
  double result;
  double elapsed_ms;
  char last_error[256];
  char json[2048];
  char note[512];
};
static_assert(sizeof(child_report) <= PIPE_BUF, "the report must fit one atomic pipe write");

// Cuts text that does not fit and still terminates it: a 3000-character JSON text arrives in the
// 2048-byte field as its first 2047 characters.
void copy_text(char *out, std::size_t size, const std::string &text) {
  std::snprintf(out, size, "%s", text.c_str());
}

bool enter_private_hosts(const char *hosts_path, std::string *why) {
  if (::unshare(CLONE_NEWNS) != 0) {
    *why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    return false;
  }
  // Without this step, a root mount with shared propagation would carry the bind below back into
  // the parent's namespace and change the machine's own /etc/hosts.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *why = std::string("making / private: ") + std::strerror(errno);
    return false;
  }
  if (::mount(hosts_path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
    *why = std::string("binding the hosts file: ") + std::strerror(errno);
    return false;
  }
  return true;
}

[[noreturn]] void run_child(int report_fd, const char *hosts_path,
                            const std::function<double(std::string *)> &body) {
  static child_report report;
  std::memset(&report, 0, sizeof report);
  std::string note;
  if (enter_private_hosts(hosts_path, &note)) {
    report.ran = 1;
    timespec start{};
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    report.result = body(&note);
    clock_gettime(CLOCK_MONOTONIC, &end);
    // The nanosecond difference may be negative and still adds up: from 1 s 900000000 ns to 3 s
    // 100000000 ns gives 2000 - 800 = 1200 ms.
    report.elapsed_ms = static_cast<double>(end.tv_sec - start.tv_sec) * 1000.0 +
                        static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e6;
    copy_text(report.last_error, sizeof report.last_error, tarvik_last_error());
    copy_text(report.json, sizeof report.json, tarvik_result_json());
  }
  copy_text(report.note, sizeof report.note, note);
  // The parent judges success by the bytes it reads, so the result is unused here. Leaving through
  // _exit skips the exit handlers and static destructors inherited from the test process.
  [[maybe_unused]] const auto written = ::write(report_fd, &report, sizeof report);
  ::_exit(0);
}

}  // namespace

child_outcome run_with_hosts_file(const std::string &hosts,
                                  const std::function<double(std::string *note)> &body,
                                  std::chrono::milliseconds limit) {
  child_outcome outcome;
  char hosts_path[] = "/tmp/tarvik-test-hosts-XXXXXX";
  unique_fd hosts_fd(::mkstemp(hosts_path));
  if (!hosts_fd) {
    outcome.note = std::string("mkstemp: ") + std::strerror(errno);
    return outcome;
  }
  const bool written =
      ::write(hosts_fd.get(), hosts.data(), hosts.size()) == static_cast<ssize_t>(hosts.size());
  hosts_fd.reset();
  int ends[2] = {-1, -1};
  if (!written || ::pipe2(ends, O_CLOEXEC) != 0) {
    ::unlink(hosts_path);
    outcome.note = "could not write the hosts file or make the pipe";
    return outcome;
  }
  unique_fd read_end(ends[0]);
  unique_fd write_end(ends[1]);

  const pid_t child = ::fork();
  if (child == 0) run_child(write_end.get(), hosts_path, body);
  write_end.reset();
  if (child < 0) {
    ::unlink(hosts_path);
    outcome.note = std::string("fork: ") + std::strerror(errno);
    return outcome;
  }

  child_report report{};
  pollfd p{read_end.get(), POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  const bool reported = ready == 1 && ::read(read_end.get(), &report, sizeof report) ==
                                          static_cast<ssize_t>(sizeof report);
  if (!reported) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ::unlink(hosts_path);
  if (!reported) {
    outcome.note = "the child sent no report in time";
    return outcome;
  }
  outcome.ran = report.ran != 0;
  outcome.result = report.result;
  outcome.elapsed_ms = report.elapsed_ms;
  outcome.last_error = report.last_error;
  outcome.json = report.json;
  outcome.note = report.note;
  return outcome;
}

std::string resolved_families(const char *host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo *list = nullptr;
  if (::getaddrinfo(host, "9", &hints, &list) != 0) return "unresolved";
  std::string families;
  for (const addrinfo *entry = list; entry != nullptr; entry = entry->ai_next) {
    if (!families.empty()) families += ' ';
    families += entry->ai_family == AF_INET6  ? "ipv6"
                : entry->ai_family == AF_INET ? "ipv4"
                                              : "other";
  }
  ::freeaddrinfo(list);
  return families;
}

}  // namespace tarvik_test
