// What the process holds right now, read from /proc/self: its open descriptors and its
// threads. Tests take a count before a case and compare after it, so that no socket and
// no thread is left behind by any path of the library.
#ifndef TARVIK_TESTS_SUPPORT_PROCESS_RESOURCES_H
#define TARVIK_TESTS_SUPPORT_PROCESS_RESOURCES_H

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

namespace tarvik_test {

struct process_resources {
  std::set<int> descriptors;
  int threads = 0;
};

process_resources current_resources();

// Succeeds when the process holds no descriptor and no thread that it did not hold in
// `before`. A thread that has just been joined can linger in /proc for a moment, so the
// thread count is given up to `patience` to come back.
::testing::AssertionResult nothing_left_behind(
    const process_resources &before,
    std::chrono::milliseconds patience = std::chrono::milliseconds(500));

// Finds the descriptor of this process that is the TCP socket from local port
// `local_port` to remote port `remote_port` (the client end of a connection that a fake
// server accepted), or -1. It only reads the names of the other descriptors and asks
// sockets for their addresses, so it can run beside the threads that own them.
int find_connected_socket(int local_port, int remote_port);

}  // namespace tarvik_test

#endif
