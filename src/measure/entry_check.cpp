/*
 * Decides whether a test may start, stopping at the first failed check, whose message becomes the
 * last error.
 */
#include "measure/entry_check.h"

#include "core/library_state.h"
#include "core/messages.h"
#include "core/results.h"

namespace tarvik {

namespace {

bool refuse(const char *message) {
  set_error(message);
  leave_failure_phase(failure_point::entry);
  return false;
}

}  // namespace

bool entry_checks_pass(test_entry kind, const char *host, int duration_ms) {
  if (host == nullptr || host[0] == '\0') return refuse(MSG_INVALID_HOST);
  if (kind != test_entry::latency && duration_ms < 1) return refuse(MSG_INVALID_DURATION);
  // Placed after the argument checks, so a refused call leaves a pending cancel standing.
  if (kind == test_entry::full_run) rearm();
  if (cancel_is_requested()) return refuse(MSG_CANCELLED);
  return true;
}

}  // namespace tarvik
