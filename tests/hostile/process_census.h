// Counts what a process holds right now, read from /proc: open descriptors, threads
// and resident memory. The hostile tests compare these counts before and after a run
// to prove that nothing was left behind.
#ifndef TARVIK_TESTS_HOSTILE_PROCESS_CENSUS_H
#define TARVIK_TESTS_HOSTILE_PROCESS_CENSUS_H

#include <pthread.h>
#include <sys/types.h>

#include <string>

namespace tarvik_hostile {

// Threads of the hostile peers name themselves with this prefix, so that a census can
// tell them from the threads of the code under test.
inline constexpr const char *PEER_THREAD_PREFIX = "hostile-";

// Names a thread PEER_THREAD_PREFIX + role (cut to the kernel's 15 bytes). A thread
// inherits the name of the thread that made it, so naming it from its maker, right
// after creation, leaves no moment in which a census could take it for another's.
void name_peer_thread(pthread_t thread, const char *role);

// Open descriptors of a process (pid 0: this process), or -1 if /proc cannot be read.
int descriptor_count(pid_t pid = 0);

// Threads of a process (pid 0: this process), or -1 if /proc cannot be read.
int thread_count(pid_t pid = 0);

// Threads of this process whose name does not start with PEER_THREAD_PREFIX.
int threads_outside_peers();

// Resident memory of a process in KiB (pid 0: this process), or -1.
long resident_kib(pid_t pid = 0);

// The targets of this process's open descriptors, one per line, for failure messages.
std::string describe_descriptors();

}  // namespace tarvik_hostile

#endif
