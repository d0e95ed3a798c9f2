// tarvik-server: serves the tarvik protocol until SIGINT or SIGTERM; SIGHUP, SIGUSR1
// and SIGUSR2 are logged and ignored. From the stop signal on, GET /health on the
// metrics page answers 503; with --stop-grace-ms the server goes on serving for that
// long first (a second stop signal cuts it short).
//
// Everything the program writes once its log has started, a start-up error included,
// goes through that log: in its format, one whole line at a time.
//
// Exit status: 0 after a clean stop, 2 for a bad option or when the server cannot
// start (a port in use, an address this machine does not have), 1 for anything else.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <string>

#include "connection_log.h"
#include "metrics_listener.h"
#include "metrics_page.h"
#include "options.h"
#include "process_figures.h"
#include "server.h"

namespace {

using namespace tarvik::server;

// Every connection is a descriptor: take as many as the hard limit allows, so that the
// default connection limit is reachable without a change to the unit or the shell.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

const char *signal_name(int number) {
  switch (number) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGUSR2:
      return "SIGUSR2";
    default:
      return "a signal";
  }
}

// Waits for SIGINT or SIGTERM, logging and ignoring the other taken signals, for at
// most limit_ms (-1: without limit); the signal, or 0 when the time ran out.
int wait_for_stop(const sigset_t *taken, connection_log &log, int limit_ms = -1) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (true) {
    int number = -1;
    if (limit_ms < 0) {
      if (sigwait(taken, &number) != 0) {
        continue;
      }
    } else {
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) {
        return 0;
      }
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      const timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      number = sigtimedwait(taken, nullptr, &wait);
      if (number < 0) {
        continue;  // the time ran out (seen above) or another signal came
      }
    }
    if (number == SIGINT || number == SIGTERM) {
      return number;
    }
    log.event(std::string("ignoring ") + signal_name(number) +
              ": only SIGINT and SIGTERM stop the server");
  }
}

// A start-up error, through the log like every other line, and status 2.
int fail_to_start(connection_log &log, const std::string &error) {
  log.error(error);
  log.close(std::chrono::milliseconds(1000));
  return 2;
}

// The process before the server starts: its open-file limit, SIGPIPE ignored, and the
// signals it takes blocked; false, said on stderr, when they cannot be.
bool prepare_process(log_format format, sigset_t *taken) {
  raise_open_file_limit();
  // Sends already pass MSG_NOSIGNAL and workers block SIGPIPE for splice(); this covers
  // every other write, the log on a closed pipe included.
  ::signal(SIGPIPE, SIG_IGN);
  // SIGINT and SIGTERM stop the server; SIGHUP, SIGUSR1 and SIGUSR2 would otherwise
  // end it silently (and a service manager would take that for a clean exit), so they
  // are taken too, logged and ignored. All are taken by sigwait(), blocked before the
  // workers start, so that no thread is ever interrupted by them.
  sigemptyset(taken);
  for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) {
    sigaddset(taken, number);
  }
  if (pthread_sigmask(SIG_BLOCK, taken, nullptr) != 0) {
    // No thread but this one yet: the line cannot meet another.
    std::cerr << format_error("cannot block its signals", format, utc_timestamp()) << std::endl;
    return false;
  }
  return true;
}

// Where the server's reports go: every connection and event, or with --quiet only the
// start-up lines.
void report_to(connection_log &log, bool quiet, config *cfg) {
  if (!quiet) {
    cfg->on_connection = [&log](const connection_record &record) {
      // Refused connections are counted in the limit reports, at most one a second per
      // kind and worker, instead of one line each: a flood must not become a log flood.
      if (!refused_by_limit(record.end)) {
        log.connection(record);
      }
    };
  }
  // Start-up lines (the addresses and ports, a port chosen by the kernel included) are
  // shown even with --quiet; limit reports are not.
  cfg->on_event = [&log, quiet](const server_event &event) {
    if (!quiet || event.kind == event_kind::listening || event.kind == event_kind::limit_lowered ||
        event.kind == event_kind::queue_budget) {
      log.event(event.text);
    }
  };
}

// The metrics page, made afresh at each scrape.
metrics_listener::page_source metrics_of(server &srv, connection_log &log) {
  return [&srv, &log] {
    metrics_snapshot snapshot;
    snapshot.counts = srv.counts();
    snapshot.open_connections = srv.open_connections();
    snapshot.log_lines_dropped = log.lines_dropped();
    snapshot.process = read_process_figures();
    return metrics_page(snapshot, TARVIK_SERVER_VERSION);
  };
}

// Serves the metrics page where --metrics asks for it; false with a message when it
// cannot listen there.
bool start_metrics(metrics_listener &metrics, const program_options &options, connection_log &log,
                   std::string *error) {
  if (options.metrics_address.empty()) {
    return true;
  }
  if (!metrics.start(options.metrics_address, options.metrics_port, error)) {
    return false;
  }
  const bool v6 = options.metrics_address.find(':') != std::string::npos;
  log.event("metrics on http://" +
            (v6 ? "[" + options.metrics_address + "]" : options.metrics_address) + ":" +
            std::to_string(metrics.port()) + "/metrics");
  return true;
}

// Serves until the stop signal, then for the --stop-grace-ms that follow it while
// /health says stopping (a second stop signal cuts it short); the stop signal.
int run_until_stop(const sigset_t *taken, int stop_grace_ms, metrics_listener &metrics,
                   connection_log &log) {
  const int signal_number = wait_for_stop(taken, log);
  metrics.set_stopping();
  if (stop_grace_ms > 0) {
    log.event(std::string(signal_name(signal_number)) + ": stopping in " +
              std::to_string(stop_grace_ms) +
              " ms, serving until then while /health says stopping");
    const int again = wait_for_stop(taken, log, stop_grace_ms);
    if (again != 0) {
      log.event(std::string("stopping at once on a second ") + signal_name(again));
    }
  }
  return signal_number;
}

// The clean stop, and its status.
int stop(server &srv, metrics_listener &metrics, connection_log &log, int signal_number) {
  log.event(std::string("stopping on ") + signal_name(signal_number));
  srv.stop();
  metrics.stop();
  log.event("stopped");
  // Bounded, so that a log nobody reads cannot keep the process from ending.
  log.close(std::chrono::milliseconds(1000));
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  program_options options;
  const int parsed = parse_options(argc, argv, &options);
  if (parsed >= 0) {
    return parsed;
  }
  sigset_t taken_signals;
  if (!prepare_process(options.format, &taken_signals)) {
    return 1;
  }
  connection_log log(options.format, STDERR_FILENO,
                     log_bounds{.connection_lines_per_second = options.log_lines_per_second});
  report_to(log, options.quiet, &options.cfg);
  server srv(options.cfg);
  std::string error;
  if (!srv.start(&error)) {
    return fail_to_start(log, error);
  }
  // Started after the signals are blocked, so that its thread takes none of them.
  metrics_listener metrics(metrics_of(srv, log));
  if (!start_metrics(metrics, options, log, &error)) {
    srv.stop();
    return fail_to_start(log, error);
  }
  const int signal_number = run_until_stop(&taken_signals, options.stop_grace_ms, metrics, log);
  return stop(srv, metrics, log, signal_number);
}
