// One seeded run of a library test function against the hostile server, and every
// check made on it: the call returns within its bound, with a number or -1 and a
// message of the catalogue; the snapshot stays valid and keeps what was measured; no
// descriptor and no thread of the library outlives the call.
#ifndef TARVIK_TESTS_HOSTILE_CLIENT_RUN_H
#define TARVIK_TESTS_HOSTILE_CLIENT_RUN_H

#include <cstdint>
#include <string>

#include "hostile_server.h"

namespace tarvik_hostile {

enum class test_function { ping, download, upload, run_all };

const char *function_name(test_function f);
bool function_from_name(const std::string &name, test_function *f);

// Everything a seed decides about a run.
struct run_plan {
  test_function function = test_function::ping;
  std::uint64_t seed = 0;
  bool stalled = false;        // aim at the listener that never completes a connection
  double hostile_share = 0.0;  // chance that a connection misbehaves
  int count = 1;               // probes, for tarvik_ping
  int duration_ms = 0;         // test length, for the other three
  int cancel_after_ms = -1;    // tarvik_cancel from another thread after this; -1: none
  bool with_callback = true;   // a progress callback is registered
};

run_plan spec_for(test_function f, std::uint64_t seed);

// The longest a correct library may take for the run: its test lengths, one 3000 ms
// connect wait or 2 s probe wait, the hostile server's slowest trickle, and a margin.
int bound_ms(const run_plan &plan);

struct run_outcome {
  bool passed = false;
  double elapsed_ms = 0.0;
  std::string result;   // "ok" or the last-error text of a failed call
  std::string problem;  // what went wrong, with the connection plans, when not passed
};

// Runs the plan against the server (between begin_run and end_run) in this process.
run_outcome run_once(hostile_server &server, const run_plan &plan);

}  // namespace tarvik_hostile

#endif
