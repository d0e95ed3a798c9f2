/*
 * Formats host and port into one text and compares it with the record's to keep or clear earlier
 * results.
 */
#include <cstdio>
#include <cstring>

#include "core/library_state.h"
#include "core/results.h"

namespace tarvik {

void set_phase(const char *phase) {
  std::snprintf(state.result.phase, sizeof state.result.phase, "%s", phase);
}

void select_server(const char *host, int port, int duration_ms) {
  char text[SERVER_TEXT_SIZE];
  std::snprintf(text, sizeof text, "%s:%d", host, port);

  test_result &r = state.result;
  // Before the first selection result_valid is 0, so the record is cleared.
  if (state.result_valid && std::strcmp(text, r.server) == 0) {
    // Same server: earlier results stay; a latency test (duration 0) keeps the length.
    if (duration_ms > 0) r.duration_ms = duration_ms;
    return;
  }
  // Wipes the server and phase too, so both are written after it.
  r = test_result{};
  std::memcpy(r.server, text, sizeof text);
  r.duration_ms = duration_ms;
  set_phase(PHASE_IDLE);
  state.result_valid = 1;
}

}  // namespace tarvik
