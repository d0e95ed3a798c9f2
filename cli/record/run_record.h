// What one run of the command measured, and what the whole session is about. Filled by
// the session, read by every output format and by the plot.
#ifndef TARVIK_CLI_RECORD_RUN_RECORD_H
#define TARVIK_CLI_RECORD_RUN_RECORD_H

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/error_kind.h"

namespace tarvik::cli {

enum class test_kind { ping, download, upload };

inline constexpr std::array<test_kind, 3> ALL_TESTS = {test_kind::ping, test_kind::download,
                                                       test_kind::upload};

// The word the library uses for a test, also used on the command line and in the output.
const char *test_name(test_kind kind);
std::optional<test_kind> test_from_name(std::string_view name);
bool is_throughput(test_kind kind);

// One progress report of the library, stamped with the time since the command started
// the test.
struct tick {
  double elapsed_ms = 0.0;
  int percent = 0;
  double value = 0.0;  // Mbit/s so far for download and upload; 0.0 for ping
  // Made on the thread that runs the test: every ping report, and the closing report of
  // a throughput test, which carries its result. The periodic reports of a throughput
  // test come from the library's progress thread.
  bool on_test_thread = false;
};

// One probe of the latency-under-load prober. Times in ms; elapsed_ms counts from the
// start of the phase, on the same clock as the progress reports of the test.
struct probe_sample {
  double elapsed_ms = 0.0;
  bool ok = false;
  double connect_ms = 0.0;              // TCP connection set-up: one round trip
  double reply_ms = 0.0;                // the request to the last byte of the reply: one more
  std::string error;                    // why the probe failed, when it did
  error_kind fault = error_kind::none;  // what kind of failure, when it failed
  bool http = false;                    // the peer answered as a web server does
  // Closed or reset without a reply before one could have come back: turned away, as a
  // server at one of its limits does, or a peer that takes no probes.
  bool at_once = false;
  // Started in the ramp of a throughput test, while the stream grew and the queue
  // filled: reported apart, left out of the loaded figures.
  bool ramp = false;
  // The limit a probe that timed out ran into, in ms (of its set-up or of its reply):
  // a time it took at least.
  double limit_ms = 0.0;
  // Started while a throughput test streamed, but its connection stood after the stream
  // had ended: its request met a queue that was draining, and what it measured under
  // load is its set-up, whose SYN or SYN-ACK waited behind the stream's queue.
  bool late = false;
};

struct test_outcome {
  bool ran = false;
  bool ok = false;
  double value = 0.0;      // ping: mean probe time in ms; download, upload: Mbit/s
  double jitter_ms = 0.0;  // ping only
  double elapsed_ms = 0.0;
  bool cancelled = false;
  // The stream ended well before the requested time; the figure is kept, and counts
  // what arrived while it ran.
  bool cut_short = false;
  // A passed test's remark on how its figure came about; empty when there is none.
  std::string note;
  std::string error;  // the library's message, or the command's, when the test did not pass
  // The command's own look at what went wrong, in its words: empty when it has none.
  std::string cause;
  error_kind fault = error_kind::none;  // what ended the test, when it did not pass
  std::vector<tick> ticks;
  // The probes made while this throughput test ran; empty when none were made.
  std::vector<probe_sample> probes;
};

// A wait after a throughput test for the line to empty: for what the stream left in
// the queues on the way to drain before the next test or run.
struct line_wait {
  test_kind after = test_kind::download;
  double waited_ms = 0.0;
  bool emptied = false;  // a probe read the idle line again; false: the wait's limit ended it
  std::vector<probe_sample> probes;  // in the order they started
};

// incomplete: every test gave a figure, but at least one stream was cut short.
enum class run_status { ok, incomplete, failed, cancelled };

struct run_result {
  int index = 0;  // counted from 1
  std::chrono::system_clock::time_point started{};
  std::chrono::system_clock::time_point finished{};
  std::string snapshot = "{}";  // the library's JSON text when the run ended
  std::array<test_outcome, 3> tests{};
  run_status status = run_status::ok;
  std::string error;                     // the message when the run did not pass
  std::string cause;                     // the command's diagnosis, empty when none
  error_kind fault = error_kind::none;   // what kind of failure, when the run did not pass
  std::optional<test_kind> failed_test;  // the test that failed, was cancelled or cut short
  // The idle baseline of the latency-under-load figures, taken before the first
  // throughput test; loaded_latency says whether the prober ran at all.
  bool loaded_latency = false;
  std::vector<probe_sample> idle_probes;
  // The waits for the line to empty after this run's throughput tests, in order.
  std::vector<line_wait> line_waits;

  test_outcome &of(test_kind kind) { return tests[static_cast<std::size_t>(kind)]; }
  const test_outcome &of(test_kind kind) const { return tests[static_cast<std::size_t>(kind)]; }
};

// One of several servers named on the command line, with what its brief probe found.
struct server_candidate {
  std::string host;     // as given
  std::string label;    // host:port as given
  std::string address;  // the address probed; empty when the name did not resolve
  std::optional<double> ping_ms;
  std::string error;  // why it could not be probed
  error_kind fault = error_kind::none;
  bool chosen = false;
};

// What the command was asked to do; the same for every run of a session.
struct session_info {
  std::string host;     // as the user gave it
  std::string address;  // the numeric address that the tests use; empty: the host itself
  int port = 0;
  bool local = false;  // the server is the embedded one started by --local
  std::vector<test_kind> tests;
  int ping_count = 0;
  int duration_ms = 0;
  int runs = 1;
  bool loaded_latency = true;  // probe while the throughput tests run
  // With several servers: all of them, the chosen one marked. Empty with one server.
  std::vector<server_candidate> candidates;

  bool selected(test_kind kind) const;
  // host:port, with brackets around an IPv6 address so that the port stays readable.
  std::string server_label() const;
  // The address the tests use, as a plain host text for the library.
  const std::string &test_host() const { return address.empty() ? host : address; }
  // The address with the port, bracketed like server_label().
  std::string address_label() const;
  // The "server" member of the machine formats: host:port as the library's snapshot
  // writes it, the host as the user named it and never bracketed.
  std::string server_member() const;
};

// How an IPv6 address stands before its port: in brackets for people, so that the port
// stays readable, or as named, the form of the library's snapshot.
enum class ipv6_form { bracketed, as_named };

// host:port, the one way the command writes a host with its port.
std::string host_port_label(const std::string &host, int port,
                            ipv6_form form = ipv6_form::bracketed);

}  // namespace tarvik::cli

#endif
