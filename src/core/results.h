// The result record and what is done with it: binding it to a server, the phase it
// holds, the rule for the phase that a failure leaves, and the JSON snapshot built
// from it.
#ifndef TARVIK_CORE_RESULTS_H
#define TARVIK_CORE_RESULTS_H

#include <cstddef>
#include <cstdint>

namespace tarvik {

inline constexpr std::size_t SERVER_TEXT_SIZE = 256;
inline constexpr std::size_t PHASE_SIZE = 32;

// The longest snapshot that can ever be written: every byte of the server text and of
// the phase escaped as a six-character \u00XX sequence, the longest real yyjson writes
// (-1.7976931348623157e308, 23 characters) four times, the longest int32, and the keys
// with their punctuation. The buffer holds that and the NUL, so a snapshot is never cut.
inline constexpr std::size_t LONGEST_REAL_TEXT = 23;
inline constexpr std::size_t LONGEST_SNAPSHOT =
    sizeof(
        R"({"server":"","ping_ms":,"jitter_ms":,"download_mbps":,"upload_mbps":,"duration_ms":,"phase":""})") -
    1 + (SERVER_TEXT_SIZE - 1) * 6 + (PHASE_SIZE - 1) * 6 + 4 * LONGEST_REAL_TEXT +
    sizeof("-2147483648") - 1;
inline constexpr std::size_t RESULT_JSON_SIZE = LONGEST_SNAPSHOT + 1;

inline constexpr const char *PHASE_IDLE = "idle";
inline constexpr const char *PHASE_PING = "ping";
inline constexpr const char *PHASE_DOWNLOAD = "download";
inline constexpr const char *PHASE_UPLOAD = "upload";
inline constexpr const char *PHASE_COMPLETE = "complete";
inline constexpr const char *PHASE_ERROR = "error";

// The record of the latest results, bound to one server text.
struct result_record {
  char server[SERVER_TEXT_SIZE];
  double ping_ms;
  double jitter_ms;
  double download_mbps;
  double upload_mbps;
  std::int32_t duration_ms;
  char phase[PHASE_SIZE];
};

// Binds the record to the server text "host:port". The same text keeps the earlier
// results (and stores duration_ms when it is above 0); another text clears the record.
void select_server(const char *host, int port, int duration_ms);

// Rebuilds the JSON snapshot from the record.
void publish_results();

// Sets the phase and, once a server has been selected, publishes: the step that every
// test takes at each phase change.
void set_phase_and_publish(const char *phase);

// Where a test failed. It alone decides the phase that the failure leaves.
enum class failure_point {
  // An argument check or the cancel flag at the entry: nothing has changed yet.
  entry,
  // Setting up: connecting, sending the request, a latency probe. The test's own word
  // ("ping", "download", "upload") stays, as already published.
  setup,
  // Measuring: a cancel seen during the test, a transfer error in a throughput loop, a
  // failed stage of the full run. The phase becomes "error" and is published.
  measurement,
};

// The one rule for the phase a failed test leaves, applied on every failure path once
// the message has been written (see failure_point). Host programs find the same rule at
// tarvik_result_json in tarvik.h.
void leave_failure_phase(failure_point where);

}  // namespace tarvik

#endif
