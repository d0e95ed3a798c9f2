// tarvik: a speed test from the command line. Parses the arguments, starts the local
// server when asked, runs the tests through libtarvik.so and ends with an exit status
// that says how it went.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "history/history_command.h"
#include "history/session_recorder.h"
#include "human_output.h"
#include "interrupt.h"
#include "local_server.h"
#include "machine_outputs.h"
#include "options.h"
#include "output_sink.h"
#include "server_choice.h"
#include "session.h"
#include "svg_plot.h"
#include "terminal.h"

namespace {

using namespace tarvik::cli;

// Inside the command only: the output could not be written.
constexpr int EXIT_OUTPUT_FAILED = -1;

std::unique_ptr<output> make_output(const cli_options &options) {
  switch (options.format) {
    case output_format::json:
      return make_json_output(stdout);
    case output_format::jsonl:
      return make_jsonl_output(stdout);
    case output_format::csv:
      return make_csv_output(stdout);
    case output_format::human:
      break;
  }
  return make_human_output(stdout, detect_terminal(stdout), options.quiet, options.unit);
}

session_info describe_session(const cli_options &options) {
  session_info info;
  info.host = options.server.host;
  info.port = options.server.port;
  info.local = options.local;
  info.tests = options.tests;
  info.ping_count = options.ping_count;
  info.duration_ms = options.duration_ms;
  info.runs = options.repeat;
  info.loaded_latency = options.loaded_latency;
  return info;
}

// A failure before any test could start is still reported in the output format, as a
// run that failed, so that a script finds the message where it looks for results.
int report_setup_failure(const session_info &info, output &out, const std::string &message,
                         const std::string &cause = "") {
  run_result run;
  run.index = 1;
  run.status = run_status::failed;
  run.error = message;
  run.cause = cause;
  run.started = run.finished = std::chrono::system_clock::now();
  out.session_started(info);
  out.run_finished(run);
  out.session_finished({run});
  std::fprintf(stderr, "tarvik: %s\n", (cause.empty() ? message : cause).c_str());
  return EXIT_TEST_FAILED;
}

// The library's message, then the command's own look at the cause.
std::string with_cause(const std::string &message, const std::string &cause) {
  return cause.empty() ? message : message + "; " + cause;
}

// False when the chart could not be written although there was something to draw.
bool write_plot(const std::string &path, const session_info &info,
                const std::vector<run_result> &runs) {
  std::vector<run_result> passed;
  for (const run_result &run : runs) {
    if (run.status == run_status::ok) passed.push_back(run);
  }
  if (passed.empty()) {
    std::fprintf(stderr, "tarvik: no plot written: no run passed\n");
    return true;
  }
  std::string error;
  if (write_svg_plot(path, info, passed, &error)) return true;
  std::fprintf(stderr, "tarvik: cannot write the plot: %s\n", error.c_str());
  return false;
}

int run_command(const cli_options &options) {
  // Before any other thread exists, so that all of them inherit the blocked SIGINT.
  interrupt_watch interrupts;
  session_info info = describe_session(options);
  std::unique_ptr<output> out = record_session(make_output(options), options.recording);

  std::unique_ptr<local_server> local;
  if (options.local) {
    std::string error;
    local = local_server::start(options.duration_ms, &error);
    if (!local) {
      info.host = LOCAL_HOST;
      return report_setup_failure(info, *out, "cannot start the local server: " + error);
    }
    info.host = LOCAL_HOST;
    info.port = local->port();
  }

  if (!options.local) {
    chosen_server chosen = options.servers.size() > 1
                               ? choose_server(options.servers, options.family)
                               : place_server(options.server, options.family);
    info.host = chosen.host;
    info.port = chosen.port;
    info.address = chosen.address;
    info.candidates = chosen.candidates;
    if (interrupt_watch::interrupted()) {
      std::fprintf(stderr, "tarvik: run cancelled\n");
      return EXIT_CANCELLED;
    }
    if (!chosen.error.empty()) return report_setup_failure(info, *out, chosen.error, chosen.cause);
  }

  std::vector<run_result> runs = run_session(info, *out);
  flush_output(stdout);
  if (output_error() != 0) return EXIT_OUTPUT_FAILED;
  bool plotted = options.plot_path.empty() || write_plot(options.plot_path, info, runs);

  const run_result &last = runs.back();
  const char *test = last.failed_test ? test_name(*last.failed_test) : "run";
  switch (last.status) {
    case run_status::ok:
      return plotted ? EXIT_OK : EXIT_TEST_FAILED;
    case run_status::cancelled:
      std::fprintf(stderr, "tarvik: run cancelled\n");
      return EXIT_CANCELLED;
    case run_status::incomplete:
      std::fprintf(stderr, "tarvik: %s %s\n", test, with_cause(last.error, last.cause).c_str());
      return EXIT_TEST_FAILED;
    case run_status::failed:
      break;
  }
  std::fprintf(stderr, "tarvik: %s test failed: %s\n", test,
               with_cause(last.error, last.cause).c_str());
  return EXIT_TEST_FAILED;
}

// A reader that went away ends the command as it ends any other program in a pipe; any
// other failed write is reported.
int output_failure_status() {
  int error = output_error();
  if (error == EPIPE) {
    std::signal(SIGPIPE, SIG_DFL);
    std::raise(SIGPIPE);
    return 128 + SIGPIPE;
  }
  std::fprintf(stderr, "tarvik: cannot write the output: %s\n", std::strerror(error));
  return EXIT_TEST_FAILED;
}

}  // namespace

int main(int argc, char **argv) {
  // A reader that goes away (tarvik ... | head -1) makes writes fail instead of ending
  // the process in the middle of a test.
  std::signal(SIGPIPE, SIG_IGN);
  if (is_history_command(argc, argv)) return run_history_command(argc - 1, argv + 1);
  try {
    cli_options options;
    if (std::optional<int> status = parse_options(argc, argv, &options)) return *status;
    int status = recording_status(run_command(options));
    // After run_command, so that every thread of the run has been joined.
    if (output_error() != 0) return output_failure_status();
    return status;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "tarvik: %s\n", e.what());
    return EXIT_TEST_FAILED;
  }
}
