// The full run: latency with 10 probes, then download, then upload, each reached
// through its exported function so that every stage makes its own checks.
#include "core/library_state.h"
#include "core/results.h"
#include "measure/entry_check.h"
#include "tarvik.h"

using namespace tarvik;

namespace {

inline constexpr int RUN_ALL_PROBES = 10;

// A stage fails the run when it failed, or when a cancel came in while it ran; the
// flag is read first, so a stage that succeeded still fails a cancelled run.
bool stage_passed(double result) { return !cancel_is_requested() && result >= 0.0; }

int fail_run() {
  leave_failure_phase(failure_point::measurement);
  return -1;
}

}  // namespace

extern "C" int tarvik_run_all(const char *host, int port, int duration_ms) {
  if (!entry_checks_pass(test_entry::full_run, host, duration_ms)) return -1;
  select_server(host, port, duration_ms);

  set_phase_and_publish(PHASE_PING);
  if (!stage_passed(tarvik_ping(host, port, RUN_ALL_PROBES))) return fail_run();
  set_phase_and_publish(PHASE_DOWNLOAD);
  if (!stage_passed(tarvik_download(host, port, duration_ms))) return fail_run();
  set_phase_and_publish(PHASE_UPLOAD);
  if (!stage_passed(tarvik_upload(host, port, duration_ms))) return fail_run();

  set_phase_and_publish(PHASE_COMPLETE);
  report(PHASE_COMPLETE, 100, 0.0);
  return 0;
}
