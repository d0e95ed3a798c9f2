// Counts what a process holds right now, read from /proc: open descriptors, threads and
// resident memory. Tests compare these counts before and after a case or a run to prove
// that nothing was left behind.
#ifndef TARVIK_TESTS_SUPPORT_PROCESS_CENSUS_H
#define TARVIK_TESTS_SUPPORT_PROCESS_CENSUS_H

#include <pthread.h>
#include <sys/types.h>

#include <set>
#include <string>

namespace tarvik_test {

// Threads of hostile peers name themselves with this prefix, so that a census can tell
// them from the threads of the code under test.
inline constexpr const char *PEER_THREAD_PREFIX = "hostile-";

// Names a thread PEER_THREAD_PREFIX + role (cut to the kernel's 15 bytes). A thread
// inherits the name of the thread that made it, so naming it from its maker, right
// after creation, leaves no moment in which a census could take it for another's.
void name_peer_thread(pthread_t thread, const char *role);

// The open descriptors of this process, by number, and its thread count.
struct process_resources {
  std::set<int> descriptors;
  int threads = 0;
};

process_resources current_resources();

// Open descriptors of a process (pid 0: this process), or -1 if /proc cannot be read.
int descriptor_count(pid_t pid = 0);

// Threads of a process (pid 0: this process), or -1 if /proc cannot be read.
int thread_count(pid_t pid = 0);

// Threads of this process whose name does not start with PEER_THREAD_PREFIX.
int threads_outside_peers();

// Resident memory of a process in KiB (pid 0: this process), or -1.
long resident_kib(pid_t pid = 0);

// "fd -> target" of one descriptor of this process, and of all of them one per line,
// for failure messages.
std::string describe_descriptor(int fd);
std::string describe_descriptors();

// Finds the descriptor of this process that is the TCP socket from local port
// `local_port` to remote port `remote_port` (the client end of a connection that a fake
// server accepted), or -1. It only reads the names of the other descriptors and asks
// sockets for their addresses, so it can run beside the threads that own them.
int find_connected_socket(int local_port, int remote_port);

}  // namespace tarvik_test

#endif
