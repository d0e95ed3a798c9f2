/*
 * Counts by listing folders under /proc or reading its status and comm files, with no help from
 * the process being counted. The figures are momentary: descriptors and threads may come and go
 * during a listing. A caller comparing two counts should therefore let the process settle first.
 */
#include "process_census.h"

#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace tarvik_hostile {

namespace {

// Pid 0 with "fd" gives /proc/self/fd, pid 42 gives /proc/42/fd.
std::string proc_path(pid_t pid, const char *tail) {
  return pid == 0 ? std::string("/proc/self/") + tail
                  : "/proc/" + std::to_string(pid) + "/" + tail;
}

// Entries of a /proc folder other than "." and "..", or -1.
int count_entries(const std::string &folder) {
  DIR *dir = opendir(folder.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent *entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace

// The prefix takes 8 of the 15 usable bytes, so 7 of the role survive: "srv-log" just fits.
// Cutting here matters because pthread_setname_np refuses a longer name instead of shortening it.
void name_peer_thread(pthread_t thread, const char *role) {
  char name[16];
  std::snprintf(name, sizeof name, "%s%s", PEER_THREAD_PREFIX, role);
  pthread_setname_np(thread, name);
}

// For another pid the listing's descriptor belongs to this process, so nothing is subtracted
// there. A failed count stays -1 and does not turn into -2.
int descriptor_count(pid_t pid) {
  const int entries = count_entries(proc_path(pid, "fd"));
  // The listing of our own folder holds one descriptor of its own while it runs.
  return (entries >= 0 && pid == 0) ? entries - 1 : entries;
}

int thread_count(pid_t pid) { return count_entries(proc_path(pid, "task")); }

int threads_outside_peers() {
  DIR *dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int count = 0;
  const std::size_t prefix = std::strlen(PEER_THREAD_PREFIX);
  while (const dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    // A thread that ended during the listing has no comm any more and is not counted.
    if (!std::getline(comm, name)) continue;
    // A name shorter than the prefix compares unequal, so that thread is counted.
    if (name.compare(0, prefix, PEER_THREAD_PREFIX) != 0) ++count;
  }
  closedir(dir);
  return count;
}

long resident_kib(pid_t pid) {
  std::ifstream status(proc_path(pid, "status"));
  std::string line;
  while (std::getline(status, line)) {
    // From "VmRSS:    5120 kB" the number parser skips the blanks and stops at the unit, giving
    // 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::string describe_descriptors() {
  std::string text;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return text;
  while (const dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[256] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    // readlink writes no terminator; the zeroed array and the byte held back supply it.
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    text += std::string(entry->d_name) + " -> " + (n > 0 ? target : "?") + "\n";
  }
  closedir(dir);
  return text;
}

}  // namespace tarvik_hostile
