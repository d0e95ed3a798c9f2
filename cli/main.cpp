// tarvik: a speed test from the command line. Parses the arguments, starts the local
// server when asked, runs the tests through libtarvik.so and ends with an exit status
// that says how it went.
//
// The flow of a run, and the folder of each step (record/ holds what a run is and
// records, which every step fills or reads):
//   1. command_line/  the options and the server argument (`tarvik history ...` goes to
//                     history/ instead, and ends there).
//   2. process/interrupt  the signal watch, set up before any thread exists.
//   3. report/        the output: the human summary or a machine format on stdout, with
//                     the live view beside it on a terminal; history/ records the
//                     session too with --record.
//   4. network/       the server: resolved once, or the best of several by brief probes
//                     (server_choice); with --local, session/local_server starts one.
//   5. session/session  each run: the library's tests on calls the command can stop
//                     waiting for, the latency prober of network/ beside the throughput
//                     tests, every result judged again (figures/stream_check) and every
//                     failure diagnosed (network/failure_diagnosis); figures/ makes the
//                     statistics, and each event goes to the output as it happens.
//   6. report/chart   the SVG chart with --plot; then a line on stderr for each run that
//                     did not pass, and the exit status (record/exit_status).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "command_line/options.h"
#include "history/history_command.h"
#include "history/session_recorder.h"
#include "network/server_choice.h"
#include "process/background_call.h"
#include "process/interrupt.h"
#include "record/error_kind.h"
#include "report/chart/svg_plot.h"
#include "report/human_summary.h"
#include "report/live_view.h"
#include "report/machine_formats.h"
#include "report/stdout_writes.h"
#include "report/terminal.h"
#include "session/local_server.h"
#include "session/session.h"

namespace {

using namespace tarvik::cli;

std::unique_ptr<output> make_format(const settings &options, terminal_style stdout_style,
                                    bool live_on_stdout) {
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
  return make_human_output(stdout, stdout_style, options.quiet, options.unit, live_on_stdout);
}

// The format on stdout, and the live view: on stdout when the human output goes to a
// terminal, else on stderr when that is a terminal, so that a run whose output goes to
// a file still shows what it is doing; never with --quiet or --no-progress.
std::unique_ptr<output> make_output(const settings &options) {
  terminal_style stdout_style = detect_terminal(stdout);
  terminal_style stderr_style = detect_terminal(stderr);
  bool progress = options.progress && !options.quiet;
  bool live_on_stdout = progress && options.format == output_format::human && stdout_style.live;
  bool live_on_stderr = progress && !stdout_style.live && stderr_style.live;
  std::vector<std::unique_ptr<output>> outputs;
  // The live view first, so that it clears its line before the format writes below it.
  if (live_on_stdout) outputs.push_back(make_live_view(stdout, stdout_style, options.unit));
  if (live_on_stderr) outputs.push_back(make_live_view(stderr, stderr_style, options.unit));
  outputs.push_back(make_format(options, stdout_style, live_on_stdout));
  if (outputs.size() == 1) return std::move(outputs.front());
  return make_fanout(std::move(outputs));
}

session_info describe_session(const settings &options) {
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
// run that failed (or was cancelled), so that a script finds the message where it
// looks for results.
int report_setup_failure(const session_info &info, output &out, const std::string &message,
                         const std::string &cause, error_kind kind) {
  run_result run;
  run.index = 1;
  bool cancelled = kind == error_kind::cancelled;
  run.status = cancelled ? run_status::cancelled : run_status::failed;
  run.error = cancelled ? cancel_message() : message;
  run.cause = cause;
  run.fault = kind;
  run.started = run.finished = std::chrono::system_clock::now();
  out.session_started(info);
  out.run_finished(run);
  out.session_finished({run});
  flush_output(stdout);
  if (cancelled) {
    std::fprintf(stderr, "tarvik: run cancelled\n");
    return interrupted_exit_status();
  }
  std::fprintf(stderr, "tarvik: %s\n", (cause.empty() ? message : cause).c_str());
  return exit_code(exit_status::test_failed);
}

// The library's message, then the command's own look at the cause.
std::string with_cause(const std::string &message, const std::string &cause) {
  return cause.empty() ? message : message + "; " + cause;
}

// False when the chart could not be written although there was something to draw.
// Every run that passed or has a throughput figure is drawn: one cut short or
// cancelled too, which the chart marks as such.
bool write_plot(const std::string &path, const session_info &info,
                const std::vector<run_result> &runs) {
  std::vector<run_result> drawn;
  for (const run_result &run : runs) {
    if (run.status == run_status::ok || run.of(test_kind::download).ok ||
        run.of(test_kind::upload).ok)
      drawn.push_back(run);
  }
  if (drawn.empty()) {
    std::fprintf(stderr,
                 "tarvik: no plot written: no run passed or measured a throughput figure\n");
    return true;
  }
  std::string error;
  if (write_svg_plot(path, info, drawn, &error)) return true;
  std::fprintf(stderr, "tarvik: cannot write the plot: %s\n", error.c_str());
  return false;
}

// One line on stderr for each run that did not pass, and the exit status of the
// session: an interrupt's, else 1 when any run failed or was cut short.
int session_status(const session_info &info, const std::vector<run_result> &runs) {
  int status = exit_code(exit_status::ok);
  for (const run_result &run : runs) {
    std::string prefix = info.runs > 1 ? "run " + std::to_string(run.index) + ": " : "";
    const char *test = run.failed_test ? test_name(*run.failed_test) : "run";
    switch (run.status) {
      case run_status::ok:
        continue;
      case run_status::cancelled:
        std::fprintf(stderr, "tarvik: %srun cancelled\n", prefix.c_str());
        return interrupted_exit_status();
      case run_status::incomplete:
        std::fprintf(stderr, "tarvik: %s%s %s\n", prefix.c_str(), test,
                     with_cause(run.error, run.cause).c_str());
        break;
      case run_status::failed:
        std::fprintf(stderr, "tarvik: %s%s test failed: %s\n", prefix.c_str(), test,
                     with_cause(run.error, run.cause).c_str());
        break;
    }
    status = exit_code(exit_status::test_failed);
  }
  return status;
}

// The server the tests run against: the local one, the one named, or the best of
// several. Nothing when the command has to end here; *status is then its exit status.
bool find_server(const settings &options, session_info &info, output &out,
                 std::unique_ptr<local_server> &local, int *status) {
  if (options.local) {
    std::string error;
    info.host = LOCAL_HOST;
    local = local_server::start(options.duration_ms, &error);
    if (!local) {
      *status = report_setup_failure(info, out, "cannot start the local server: " + error, "",
                                     error_kind::local_server);
      return false;
    }
    info.port = local->port();
    return true;
  }
  chosen_server chosen;
  if (options.servers.size() > 1) {
    chosen = choose_server(options.servers, options.family, out);
  } else {
    // The resolver cannot be interrupted: it runs where the command can stop waiting.
    auto placed = std::make_shared<chosen_server>();
    background_call lookup([placed, server = options.server, family = options.family] {
      *placed = place_server(server, family);
    });
    if (lookup.wait()) chosen = *placed;
    chosen.host = options.server.host;
    chosen.port = options.server.port;
  }
  info.host = chosen.host;
  info.port = chosen.port;
  info.address = chosen.address;
  info.candidates = chosen.candidates;
  if (interrupt_watch::interrupted()) chosen.fault = error_kind::cancelled;
  if (chosen.error.empty() && chosen.fault != error_kind::cancelled) return true;
  *status = report_setup_failure(info, out, chosen.error, chosen.cause, chosen.fault);
  return false;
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
  return exit_code(exit_status::test_failed);
}

// The status to end with, once the output's and the recording's fates are known.
int final_status(int status) {
  return finish_process(output_error() != 0 ? output_failure_status() : recording_status(status));
}

int run_command(const settings &options) {
  // Before any other thread exists, so that all of them inherit the blocked signals.
  interrupt_watch interrupts;
  session_info info = describe_session(options);
  std::unique_ptr<output> out = record_session(make_output(options), options.recording);

  std::unique_ptr<local_server> local;
  int status = exit_code(exit_status::ok);
  if (!find_server(options, info, *out, local, &status)) return final_status(status);

  std::vector<run_result> runs = run_session(info, *out);
  flush_output(stdout);
  if (output_error() != 0) return final_status(exit_code(exit_status::test_failed));
  // What the session found is final here: whatever keeps or exports it goes next.
  bool plotted = options.plot_path.empty() || write_plot(options.plot_path, info, runs);
  status = session_status(info, runs);
  if (status == exit_code(exit_status::ok) && !plotted)
    status = exit_code(exit_status::test_failed);
  // A library call left running after an interrupt ends the process here, before the
  // local server and the watcher go: the call may still use both.
  return final_status(status);
}

}  // namespace

int main(int argc, char **argv) {
  // A reader that goes away (tarvik ... | head -1) makes writes fail instead of ending
  // the process in the middle of a test.
  std::signal(SIGPIPE, SIG_IGN);
  if (is_history_command(argc, argv)) return run_history_command(argc - 1, argv + 1);
  try {
    settings options;
    if (std::optional<int> status = parse_options(argc, argv, &options)) return *status;
    return run_command(options);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "tarvik: %s\n", e.what());
    return exit_code(exit_status::test_failed);
  }
}
