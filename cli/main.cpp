// tarvik: a speed test from the command line. Parses the arguments, starts the local
// server when asked, runs the tests through libtarvik.so and ends with an exit status
// that says how it went.
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "human_output.h"
#include "interrupt.h"
#include "local_server.h"
#include "machine_outputs.h"
#include "options.h"
#include "session.h"
#include "svg_plot.h"
#include "terminal.h"

namespace {

using namespace tarvik::cli;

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
  return make_human_output(stdout, detect_terminal(stdout), options.quiet);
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
  return info;
}

// A failure before any test could start is still reported in the output format, as a
// run that failed, so that a script finds the message where it looks for results.
int report_setup_failure(const session_info &info, output &out, const std::string &message) {
  run_result run;
  run.index = 1;
  run.status = run_status::failed;
  run.error = message;
  out.session_started(info);
  out.run_finished(run);
  out.session_finished({run});
  std::fprintf(stderr, "tarvik: %s\n", message.c_str());
  return EXIT_TEST_FAILED;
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
  std::unique_ptr<output> out = make_output(options);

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

  std::vector<run_result> runs = run_session(info, *out);
  std::fflush(stdout);
  bool plotted = options.plot_path.empty() || write_plot(options.plot_path, info, runs);

  const run_result &last = runs.back();
  switch (last.status) {
    case run_status::ok:
      return plotted ? EXIT_OK : EXIT_TEST_FAILED;
    case run_status::cancelled:
      std::fprintf(stderr, "tarvik: run cancelled\n");
      return EXIT_CANCELLED;
    case run_status::failed:
      break;
  }
  const char *test = last.failed_test ? test_name(*last.failed_test) : "run";
  std::fprintf(stderr, "tarvik: %s test failed: %s\n", test, last.error.c_str());
  return EXIT_TEST_FAILED;
}

}  // namespace

int main(int argc, char **argv) {
  // A reader that goes away (tarvik ... | head -1) makes writes fail instead of ending
  // the process in the middle of a test.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    cli_options options;
    if (std::optional<int> status = parse_options(argc, argv, &options)) return *status;
    return run_command(options);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "tarvik: %s\n", e.what());
    return EXIT_TEST_FAILED;
  }
}
