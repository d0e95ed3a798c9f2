/*
 * Binds the result record to one server and moves its phase along. Selecting a server comes first:
 * until then a phase is stored but not published.
 */
#include "core/results.h"

#include <cstdio>
#include <cstring>

#include "core/library_state.h"

namespace tarvik {

namespace {

void set_phase(const char *phase) {
  std::snprintf(state.result.phase, sizeof state.result.phase, "%s", phase);
}

}  // namespace

void select_server(const char *host, int port, int duration_ms) {
  char text[SERVER_TEXT_SIZE];
  std::snprintf(text, sizeof text, "%s:%d", host, port);

  result_record &r = state.result;
  // The port counts too: "a:80" followed by "a:81" clears the record.
  if (state.result_valid && std::strcmp(text, r.server) == 0) {
    // Same server: earlier results stay; a latency test (duration 0) keeps the length.
    if (duration_ms > 0) r.duration_ms = duration_ms;
    // The old phase stays until the caller sets one.
    return;
  }
  r = result_record{};
  std::memcpy(r.server, text, sizeof text);
  r.duration_ms = duration_ms;
  // Set after the clearing, which would wipe it.
  set_phase(PHASE_IDLE);
  state.result_valid = 1;
}

void set_phase_and_publish(const char *phase) {
  set_phase(phase);
  if (state.result_valid) publish_results();
}

void leave_failure_phase(failure_point where) {
  switch (where) {
    case failure_point::entry:
    case failure_point::setup:
      return;
    case failure_point::measurement:
      set_phase_and_publish(PHASE_ERROR);
      return;
  }
}

}  // namespace tarvik
