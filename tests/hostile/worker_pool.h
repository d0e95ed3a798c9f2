// Runs copies of this test program as worker processes, each over its own range of
// seeds, and gathers what they report. The library keeps one state per process, so
// parallel hostile runs need processes, not threads.
//
// A worker prints one line when it starts a seed ("start SEED") and one when it has
// judged it ("done SEED pass|FAIL ELAPSED_MS RESULT\tPROBLEM"). A worker that dies or
// hangs is caught here, and the seed it was on is named.
#ifndef TARVIK_TESTS_HOSTILE_WORKER_POOL_H
#define TARVIK_TESTS_HOSTILE_WORKER_POOL_H

#include <cstdint>
#include <string>
#include <vector>

namespace tarvik_hostile {

struct seed_report {
  std::uint64_t seed = 0;
  bool passed = false;
  double elapsed_ms = 0.0;
  std::string result;   // "ok" or the message of a failed call
  std::string problem;  // empty when passed
};

struct worker_job {
  std::vector<std::string> arguments;  // after the program's own path
  int deadline_ms = 0;                 // killed when still running after this
};

// Starts every job at once as "/proc/self/exe ARGUMENTS..." and waits for all of them.
// Seeds a worker started but never finished come back as failed, with the reason.
std::vector<seed_report> run_workers(const std::vector<worker_job> &jobs);

// The two lines a worker prints.
void print_start(std::uint64_t seed);
void print_done(const seed_report &report);

}  // namespace tarvik_hostile

#endif
