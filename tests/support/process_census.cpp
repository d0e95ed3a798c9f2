#include "process_census.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace tarvik_test {

namespace {

std::string proc_path(pid_t pid, const char *tail) {
  return pid == 0 ? std::string("/proc/self/") + tail : "/proc/" + std::to_string(pid) + "/" + tail;
}

// The numeric entries of a /proc folder, or false if it cannot be read. The listing of
// one's own descriptor folder holds a descriptor of its own while it runs; it is left out.
bool numeric_entries(const std::string &folder, std::set<int> *entries) {
  DIR *dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  const int own = ::dirfd(dir);
  const bool own_descriptors = folder == "/proc/self/fd";
  while (const dirent *entry = ::readdir(dir)) {
    char *end = nullptr;
    const long value = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", where strtol() consumes nothing, and names with anything after the
    // digits.
    if (end == entry->d_name || *end != '\0') continue;
    if (own_descriptors && value == own) continue;
    entries->insert(static_cast<int>(value));
  }
  ::closedir(dir);
  return true;
}

int count_of(const std::string &folder) {
  std::set<int> entries;
  return numeric_entries(folder, &entries) ? static_cast<int>(entries.size()) : -1;
}

}  // namespace

void name_peer_thread(pthread_t thread, const char *role) {
  // Linux limits a thread name to 16 bytes with its terminator and rejects longer ones, so a long
  // role is cut here to keep the prefix that threads_outside_peers() looks for.
  char name[16];
  std::snprintf(name, sizeof name, "%s%s", PEER_THREAD_PREFIX, role);
  pthread_setname_np(thread, name);
}

process_resources current_resources() {
  process_resources now;
  numeric_entries("/proc/self/fd", &now.descriptors);
  now.threads = thread_count();
  return now;
}

int descriptor_count(pid_t pid) { return count_of(proc_path(pid, "fd")); }

int thread_count(pid_t pid) { return count_of(proc_path(pid, "task")); }

int threads_outside_peers() {
  std::set<int> threads;
  if (!numeric_entries("/proc/self/task", &threads)) return -1;
  int count = 0;
  const std::size_t prefix = std::strlen(PEER_THREAD_PREFIX);
  for (const int id : threads) {
    std::ifstream comm("/proc/self/task/" + std::to_string(id) + "/comm");
    std::string name;
    // A thread that ended during the listing has no comm any more and is not counted.
    if (!std::getline(comm, name)) continue;
    if (name.compare(0, prefix, PEER_THREAD_PREFIX) != 0) ++count;
  }
  return count;
}

long resident_kib(pid_t pid) {
  std::ifstream status(proc_path(pid, "status"));
  std::string line;
  while (std::getline(status, line)) {
    // Dropping the 6 characters of the label leaves the number and its unit; stol() skips the
    // blanks and stops at the unit, so "VmRSS:   5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::string describe_descriptor(int fd) {
  char target[256] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return std::to_string(fd) + " -> " +
         (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?");
}

std::string describe_descriptors() {
  std::string text;
  for (const int fd : current_resources().descriptors) text += describe_descriptor(fd) + "\n";
  return text;
}

namespace {

int port_of(const sockaddr_storage &address) {
  if (address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
  return -1;
}

}  // namespace

int find_connected_socket(int local_port, int remote_port) {
  for (const int fd : current_resources().descriptors) {
    // The link names sockets without touching the descriptor; only sockets are asked
    // for their addresses.
    char target[64] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0 || std::string(target, static_cast<std::size_t>(n)).rfind("socket:[", 0) != 0)
      continue;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_length = sizeof local;
    socklen_t peer_length = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_length) != 0) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_length) != 0) continue;
    if (port_of(local) == local_port && port_of(peer) == remote_port) return fd;
  }
  return -1;
}

}  // namespace tarvik_test
