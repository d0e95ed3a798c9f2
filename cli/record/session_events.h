// The events of a session, as every output format receives them.
#ifndef TARVIK_CLI_RECORD_SESSION_EVENTS_H
#define TARVIK_CLI_RECORD_SESSION_EVENTS_H

#include <memory>
#include <vector>

#include "record/run_record.h"

namespace tarvik::cli {

// Before the session: the servers named are being probed to choose one.
struct candidate_progress {
  int done = 0;
  int total = 0;
};

class output {
 public:
  virtual ~output() = default;

  // While several servers are probed, before session_started: the count so far, and
  // each candidate as its probes end (from the command's main thread).
  virtual void candidates_probing(const candidate_progress &) {}
  virtual void candidate_probed(const server_candidate &, const candidate_progress &) {}
  virtual void session_started(const session_info &) {}
  virtual void run_started(int /*run*/) {}
  // The idle baseline of the latency under load begins; its probes follow as
  // latency_sample with phase "idle".
  virtual void idle_started(int /*run*/) {}
  virtual void test_started(int /*run*/, test_kind) {}
  // Comes from the library's progress callback: on the thread that runs the test or on
  // the library's progress thread, never two at once.
  virtual void test_progress(int /*run*/, test_kind, const tick &) {}
  // One probe of the latency-under-load prober, from its thread, as it comes; phase is
  // "idle", "download" or "upload". Never at the same time as test_progress.
  virtual void latency_sample(int /*run*/, const char * /*phase*/, const probe_sample &) {}
  virtual void test_finished(int /*run*/, test_kind, const test_outcome &) {}
  // After a throughput test, the command waits for the line to empty (line_wait), then
  // goes on with the next test or run.
  virtual void line_wait_started(int /*run*/, test_kind /*after*/) {}
  virtual void line_wait_finished(int /*run*/, const line_wait &) {}
  virtual void run_finished(const run_result &) {}
  // After the last run, also when it failed or was cancelled.
  virtual void session_finished(const std::vector<run_result> &) {}
};

}  // namespace tarvik::cli

#endif
