/*
 * Counts the process's open descriptors and threads by listing directories under /proc/self, and
 * looks up a socket by its two ports. A test takes current_resources() before its case and hands
 * that to nothing_left_behind(), which samples again until surplus threads are gone or its
 * patience ends, then reports the differences as a gtest result. Nothing is kept between calls, so
 * each answer describes the moment of its own listing.
 */
#include "process_resources.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace tarvik_test {

namespace {

// The entries of a /proc directory, as numbers; the directory's own descriptor is
// left out.
std::set<int> numeric_entries(const char *path, bool skip_own_descriptor) {
  std::set<int> entries;
  DIR *dir = ::opendir(path);
  // A directory that cannot be opened gives an empty set, so a thread count of 0 means that /proc
  // could not be listed.
  if (dir == nullptr) return entries;
  const int own = ::dirfd(dir);
  while (const dirent *entry = ::readdir(dir)) {
    char *end = nullptr;
    const long value = std::strtol(entry->d_name, &end, 10);
    // Only names that are numbers to the end pass; "." and ".." stop strtol at the first
    // character.
    if (end == entry->d_name || *end != '\0') continue;
    if (skip_own_descriptor && value == own) continue;
    entries.insert(static_cast<int>(value));
  }
  ::closedir(dir);
  return entries;
}

std::string describe_descriptor(int fd) {
  char target[256] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return std::to_string(fd) + " -> " + (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?");
}

}  // namespace

process_resources current_resources() {
  process_resources now;
  now.descriptors = numeric_entries("/proc/self/fd", true);
  now.threads = static_cast<int>(numeric_entries("/proc/self/task", false).size());
  return now;
}

::testing::AssertionResult nothing_left_behind(const process_resources &before,
                                               std::chrono::milliseconds patience) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  process_resources after = current_resources();
  // Only surplus threads are waited for. The descriptors compared below come from the same last
  // sample.
  while (after.threads > before.threads && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    after = current_resources();
  }
  std::string problems;
  for (const int fd : after.descriptors) {
    if (before.descriptors.count(fd) == 0) problems += " descriptor " + describe_descriptor(fd) + " is new;";
  }
  if (after.threads != before.threads) {
    problems += " threads: " + std::to_string(before.threads) + " before, " +
                std::to_string(after.threads) + " after;";
  }
  if (problems.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "left behind:" << problems;
}

namespace {

int port_of(const sockaddr_storage &address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
  return -1;
}

}  // namespace

int find_connected_socket(int local_port, int remote_port) {
  for (const int fd : numeric_entries("/proc/self/fd", true)) {
    // The link names sockets without touching the descriptor; only sockets are asked
    // for their addresses.
    char target[64] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    // readlink() writes no terminator, so n bounds the text. A descriptor closed since the listing
    // gives n <= 0 and is passed over.
    if (n <= 0 || std::string(target, static_cast<std::size_t>(n)).rfind("socket:[", 0) != 0) continue;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_length = sizeof local;
    socklen_t peer_length = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_length) != 0) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_length) != 0) continue;
    // Direction matters: for a client on port 40000 connected to 8080, asking for (40000, 8080)
    // finds the client's end, while the accepted end in the same process reads (8080, 40000) and
    // is passed over.
    if (port_of(local) == local_port && port_of(peer) == remote_port) return fd;
  }
  return -1;
}

}  // namespace tarvik_test
