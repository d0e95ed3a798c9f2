#include "session/session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <tarvik.h>

#include "figures/loaded_latency.h"
#include "figures/stream_check.h"
#include "network/failure_diagnosis.h"
#include "network/latency_probe.h"
#include "network/library_failure.h"
#include "network/server_check.h"
#include "process/background_call.h"
#include "process/interrupt.h"
#include "report/stdout_writes.h"
#include "yyjson_owner.h"

namespace tarvik::cli {
namespace {

using steady = std::chrono::steady_clock;

// A progress report carries no user data, so the callback finds the test it belongs to
// here. It is set before the test starts and cleared once the command stops waiting
// for it, both under output_mutex, so that a report from a call the command left
// running never reaches a test that is gone.
struct test_in_progress {
  output *out = nullptr;
  int run = 0;
  test_kind kind = test_kind::ping;
  test_outcome *outcome = nullptr;
  steady::time_point started{};
};

// Set on the thread that makes the library call: its reports are the ping reports and
// the closing report of a throughput test, the others come from the progress thread.
thread_local bool library_caller = false;

// The library's progress thread, the thread of the library call and the latency prober
// all report to the output while a test runs; the output takes one event at a time.
// It also guards current_test and each test's ticks.
std::mutex output_mutex;
test_in_progress *current_test = nullptr;

// More reports than the longest allowed test makes; a guard, not a limit in practice.
constexpr std::size_t MAX_TICKS = 100000;

// The rate of the running throughput test so far, in Mbit/s, from its progress
// reports; 0 before the first. The loaded prober paces itself by it.
std::atomic<double> rate_so_far{0.0};

// The longest wait for the line to empty after a test: what a queue of several seconds
// at its rate takes to drain, with a probe's two passes through it.
constexpr int LINE_WAIT_LIMIT_MS = 10000;
// The probes of the wait start this often.
constexpr int LINE_WAIT_GAP_MS = 200;

double ms_since(steady::time_point start) {
  return std::chrono::duration<double, std::milli>(steady::now() - start).count();
}

extern "C" void on_library_tick(const char *phase, int percent, double value) {
  // Reports keep coming while a test runs, so they are a quick way to pass on an
  // interrupt; the watcher does it too.
  if (interrupt_watch::interrupted()) tarvik_cancel();
  if (output_error() != 0 || phase == nullptr) return;
  std::lock_guard<std::mutex> lock(output_mutex);
  test_in_progress *test = current_test;
  if (test == nullptr) return;
  if (std::string_view(phase) != test_name(test->kind)) return;
  if (test->outcome->ticks.size() >= MAX_TICKS) return;
  tick report{ms_since(test->started), percent, value, library_caller};
  if (is_throughput(test->kind) && !library_caller) rate_so_far.store(value);
  test->outcome->ticks.push_back(report);
  test->out->test_progress(test->run, test->kind, report);
}

// Reads one number from the library's snapshot; 0.0 when it is not there.
double snapshot_number(const char *snapshot, const char *key) {
  const yyjson_doc_owner doc(yyjson_read(snapshot, std::strlen(snapshot), 0));
  if (!doc) return 0.0;
  yyjson_val *value = yyjson_obj_get(yyjson_doc_get_root(doc.get()), key);
  return yyjson_is_num(value) ? yyjson_get_num(value) : 0.0;
}

// What a library call gave back, read on its own thread while it still owns the
// library: the figure, the jitter of a ping, the message of a failure and the snapshot.
struct library_answer {
  double value = -1.0;
  double jitter_ms = 0.0;
  std::string error;
  std::string snapshot;
};

struct library_request {
  std::string host;
  int port = 0;
  test_kind kind = test_kind::ping;
  int count = 0;
  int duration_ms = 0;
};

void call_library(const library_request &request, library_answer &answer) {
  const char *host = request.host.c_str();
  switch (request.kind) {
    case test_kind::ping:
      answer.value = tarvik_ping(host, request.port, request.count);
      break;
    case test_kind::download:
      answer.value = tarvik_download(host, request.port, request.duration_ms);
      break;
    case test_kind::upload:
      answer.value = tarvik_upload(host, request.port, request.duration_ms);
      break;
  }
  answer.snapshot = tarvik_result_json();
  if (answer.value >= 0.0 && request.kind == test_kind::ping)
    answer.jitter_ms = snapshot_number(answer.snapshot.c_str(), "jitter_ms");
  if (answer.value < 0.0) answer.error = tarvik_last_error();
}

bool stopped() { return interrupt_watch::interrupted() || output_error() != 0; }

void mark_failed(run_result &run, test_kind kind, const test_outcome &outcome, run_status status) {
  run.status = status;
  run.error = outcome.error;
  run.cause = outcome.cause;
  run.fault = outcome.fault;
  run.failed_test = kind;
}

std::optional<double> ping_of(const run_result &run) {
  const test_outcome &ping = run.of(test_kind::ping);
  if (ping.ok) return ping.value;
  return std::nullopt;
}

// A stream that ran for a while and then ended early, as the library passed it or
// failed it: the figure of the part that ran, marked cut short, as in both directions.
void keep_cut_short(const session_info &info, run_result &run, test_kind kind,
                    test_outcome &outcome, const stream_end &end) {
  outcome.ok = true;
  outcome.cut_short = true;
  outcome.error = stream_message(info, kind, end);
  diagnosis d = diagnose_stream(info, kind, end);
  outcome.cause = d.cause;
  outcome.fault = d.kind;
  // The first stream cut short names the run's problem; a later failure takes over.
  if (run.status == run_status::ok) mark_failed(run, kind, outcome, run_status::incomplete);
}

// A throughput test that the library passed, looked at again: a stream that carried
// nothing or stopped fails, one that ended early keeps its figure and is cut short.
// The probes that tell what a stalled stream met while it ran: those answered after the
// stream ended (the loaded prober lets its last probes end) say what the path does now,
// which the look at the server after the stall asks for itself.
std::vector<probe_sample> probes_while_streaming(const test_outcome &outcome) {
  std::vector<probe_sample> kept;
  for (const probe_sample &s : outcome.probes) {
    if (!s.ok || s.elapsed_ms + s.connect_ms + s.reply_ms <= outcome.elapsed_ms) kept.push_back(s);
  }
  return kept;
}

void review_throughput(const session_info &info, run_result &run, test_kind kind,
                       test_outcome &outcome) {
  stream_end end;
  end.review = review_stream(outcome, info.duration_ms);
  end.ping_ms = ping_of(run);
  if (end.review.verdict == stream_verdict::full) return;
  if (end.review.verdict == stream_verdict::cut_short) {
    keep_cut_short(info, run, kind, outcome, end);
    return;
  }
  if (end.review.verdict == stream_verdict::stalled) {
    end.stalled_by = stalled_by(info, probes_while_streaming(outcome), end.review.ran_ms);
    // Moved again after the quiet span, and the server answers: a slow line's deep
    // queue held the stream back. Its figure is what the line carried over the test.
    if (end.review.resumed && end.stalled_by != stream_end::stall::server) {
      outcome.note = resumed_note(end.review);
      return;
    }
  }
  outcome.error = stream_message(info, kind, end);
  diagnosis d = diagnose_stream(info, kind, end);
  outcome.cause = d.cause;
  outcome.fault = d.kind;
  outcome.ok = false;
  mark_failed(run, kind, outcome, run_status::failed);
}

// A throughput test that the library failed in the middle of its transfer (the server
// reset or closed the connection) after data had moved: cut short like a stream that
// the library passed. False when no data had moved.
bool keep_part_that_ran(const session_info &info, run_result &run, test_kind kind,
                        test_outcome &outcome) {
  const library_failure failure = library_failure_of(outcome.error);
  bool transfer_failed = failure == library_failure::recv_failed ||
                         (kind == test_kind::upload && failure == library_failure::send_failed);
  if (!transfer_failed) return false;
  std::optional<partial_stream> part = partial_figure(outcome, info.duration_ms);
  if (!part) return false;
  outcome.value = part->mbps;
  stream_end end;
  end.review.verdict = stream_verdict::cut_short;
  end.review.ran_ms = outcome.elapsed_ms;
  end.review.bytes = part->bytes;
  end.reset = failure == library_failure::recv_failed;
  end.ping_ms = ping_of(run);
  keep_cut_short(info, run, kind, outcome, end);
  return true;
}

struct loaded_pace;

// A prober whose samples also go to the output as they come; with a pace, a loaded
// prober's, those that started in the ramp marked, and each probe's time told to it.
std::unique_ptr<latency_prober> start_prober(const session_info &info, output &out, int run,
                                             const char *phase, steady::time_point origin,
                                             probe_schedule schedule = {},
                                             std::shared_ptr<loaded_pace> pace = nullptr);

// The loaded prober's pace, asked on the prober's thread: a probe in the middle of the
// ramp when the rate allows one so soon (loaded_ramp_probe), then starts as often as
// the rate measured so far allows (loaded_probe_gap_ms), the last close to the stream's
// end (loaded_next_gap_ms), over the whole test (loaded_probe_due: to its end
// when late probes count, otherwise none that the last probe's set-up time says would
// send its request after the end); each probe with limits from the deepest queue the
// test's probes saw so far (loaded_probe_limits).
struct loaded_pace {
  int duration_ms = 0;
  double ramp_ms = 0.0;
  steady::time_point origin{};
  bool first_slot = true;
  bool to_ramp_end = false;  // the ramp's probe was left out: the next slot ends the ramp
  bool setups_count = true;  // late probes count (probes_under_load)
  std::atomic<double> last_setup_ms{0.0};  // set by the listener, from other threads
  std::mutex deepest_mutex;                // the listener's threads and the prober's
  double deepest_ms = 0.0;                 // the deepest queue the probes saw so far

  double gap_ms() const { return loaded_probe_gap_ms(rate_so_far.load(), duration_ms); }

  bool skip() {
    if (first_slot) {
      first_slot = false;
      if (!loaded_ramp_probe(gap_ms(), ramp_ms)) {
        to_ramp_end = true;
        return true;
      }
    }
    return !loaded_probe_due(ms_since(origin), last_setup_ms.load(), duration_ms, setups_count);
  }

  void saw(const probe_sample &sample) {
    double took = sample.ok ? std::max(sample.connect_ms, sample.reply_ms) : sample.limit_ms;
    std::lock_guard<std::mutex> lock(deepest_mutex);
    deepest_ms = std::max(deepest_ms, took);
  }

  probe_limits limits() {
    double left_ms = static_cast<double>(duration_ms) - ms_since(origin);
    std::lock_guard<std::mutex> lock(deepest_mutex);
    return loaded_probe_limits(deepest_ms, left_ms);
  }

  std::chrono::milliseconds gap() {
    double ms = loaded_next_gap_ms(ms_since(origin), gap_ms(), duration_ms);
    if (to_ramp_end) {
      to_ramp_end = false;
      ms = ramp_ms / 2;
    }
    return std::chrono::milliseconds(static_cast<long>(ms));
  }
};

std::unique_ptr<latency_prober> start_prober(const session_info &info, output &out, int run,
                                             const char *phase, steady::time_point origin,
                                             probe_schedule schedule,
                                             std::shared_ptr<loaded_pace> pace) {
  return std::make_unique<latency_prober>(
      info.test_host(), info.port, origin,
      [&out, run, phase, pace](const probe_sample &ended) {
        probe_sample sample = ended;
        if (pace) {
          sample.ramp = sample.elapsed_ms < pace->ramp_ms;
          if (sample.ok) pace->last_setup_ms.store(sample.connect_ms);
          pace->saw(sample);
        }
        if (output_error() != 0) return;
        std::lock_guard<std::mutex> lock(output_mutex);
        out.latency_sample(run, phase, sample);
      },
      std::move(schedule));
}

probe_schedule loaded_schedule(const std::shared_ptr<loaded_pace> &pace) {
  rate_so_far.store(0.0);
  probe_schedule schedule;
  schedule.first = std::chrono::milliseconds(static_cast<long>(pace->ramp_ms / 2));
  schedule.gap = [pace]() -> std::optional<std::chrono::milliseconds> { return pace->gap(); };
  schedule.skip = [pace] { return pace->skip(); };
  schedule.limits = [pace] { return pace->limits(); };
  return schedule;
}

// The idle baseline: a second of probe starts on the quiet line, before the first
// throughput test, and then the probes still in flight are let end, so that a line
// whose round trip is longer than the second still has its baseline. An interrupt ends
// it at once; the run then stops at the next test.
void take_idle_baseline(const session_info &info, output &out, run_result &run) {
  run.loaded_latency = true;
  out.idle_started(run.index);
  steady::time_point start = steady::now();
  std::unique_ptr<latency_prober> prober = start_prober(info, out, run.index, "idle", start);
  auto end = start + std::chrono::milliseconds(IDLE_BASELINE_MS);
  while (steady::now() < end && !stopped())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  run.idle_probes = stopped() ? prober->stop() : prober->finish();
}

// What the probes of a wait for the line to empty have said so far.
struct wait_probes {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<probe_sample> ended;  // in the order they ended
};

// Whether the wait can end: the line has emptied, or a probe failed otherwise than by
// a connection that a full queue kept from standing in time (the server answers, but
// not to probes: nothing more to learn by waiting).
bool wait_over(const std::vector<probe_sample> &ended, std::optional<double> idle_ms) {
  for (const probe_sample &s : ended) {
    bool queued_connect = s.fault == error_kind::timeout && s.connect_ms == 0.0;
    if (!s.ok && !queued_connect) return true;
  }
  return line_emptied(ended, idle_ms);
}

// After a throughput test, waits until the line has emptied of what the stream left
// in its queues (line_emptied, by the idle round trip idle_ms when there is one), at
// most LINE_WAIT_LIMIT_MS, so that the next test or run does not measure behind it.
void wait_for_empty_line(const session_info &info, output &out, run_result &run, test_kind after,
                         std::optional<double> idle_ms) {
  {
    std::lock_guard<std::mutex> lock(output_mutex);
    out.line_wait_started(run.index, after);
  }
  line_wait wait;
  wait.after = after;
  steady::time_point start = steady::now();
  auto seen = std::make_shared<wait_probes>();
  probe_schedule schedule;
  schedule.gap = [] {
    return std::optional<std::chrono::milliseconds>(std::chrono::milliseconds(LINE_WAIT_GAP_MS));
  };
  latency_prober prober(
      info.test_host(), info.port, start,
      [seen](const probe_sample &sample) {
        std::lock_guard<std::mutex> lock(seen->mutex);
        seen->ended.push_back(sample);
        seen->changed.notify_all();
      },
      std::move(schedule));
  auto limit = start + std::chrono::milliseconds(LINE_WAIT_LIMIT_MS);
  {
    std::unique_lock<std::mutex> lock(seen->mutex);
    // Woken by each probe that ends, and every 50 ms to look at the interrupt.
    while (!stopped() && steady::now() < limit && !wait_over(seen->ended, idle_ms)) {
      seen->changed.wait_for(lock, std::chrono::milliseconds(50));
    }
    wait.emptied = line_emptied(seen->ended, idle_ms);
  }
  wait.probes = prober.stop();
  wait.waited_ms = ms_since(start);
  std::lock_guard<std::mutex> lock(output_mutex);
  run.line_waits.push_back(wait);
  out.line_wait_finished(run.index, run.line_waits.back());
}

// What a test stopped by an interrupt keeps: the figure of the part that ran, as the
// progress reports saw it (a stream's rate at its last report, the probes that
// finished); false when nothing had been measured yet.
bool keep_cancelled_part(const session_info &info, test_kind kind, test_outcome &outcome) {
  if (!outcome.ran) return false;
  if (kind == test_kind::ping) {
    std::optional<partial_ping> part = partial_ping_figure(outcome);
    if (!part) return false;
    outcome.value = part->mean_ms;
    outcome.jitter_ms = part->jitter_ms;
    return true;
  }
  std::optional<partial_stream> part = partial_figure(outcome, info.duration_ms);
  if (!part) return false;
  outcome.value = part->mbps;
  return true;
}

// A test stopped by an interrupt: cancelled, with the figure of what ran when there is
// one (ok and cancelled both set), as ping(8) keeps the probes that finished.
void mark_cancelled(const session_info &info, run_result &run, test_kind kind,
                    test_outcome &outcome) {
  outcome.cancelled = true;
  outcome.cut_short = false;
  outcome.ok = keep_cancelled_part(info, kind, outcome);
  outcome.error = cancel_message();
  outcome.cause.clear();
  outcome.fault = error_kind::cancelled;
  mark_failed(run, kind, outcome, run_status::cancelled);
}

// A test that never reached the library: the server is not one that the command
// believes, so the run fails here with what the command's own probes found.
void fail_before_library(const session_info &info, output &out, run_result &run, test_kind kind,
                         const diagnosis &found) {
  test_outcome &outcome = run.of(kind);
  outcome.ran = true;
  {
    std::lock_guard<std::mutex> lock(output_mutex);
    out.test_started(run.index, kind);
  }
  outcome.ok = false;
  outcome.error = unanswered_message(info);
  outcome.cause = found.cause;
  outcome.fault = found.kind;
  mark_failed(run, kind, outcome, run_status::failed);
  std::lock_guard<std::mutex> lock(output_mutex);
  out.test_finished(run.index, kind, outcome);
}

// Before the first test of a run: a probe must come back as a tarvik server's echo.
// False when the run failed here; an interrupt is left to the first test to see.
bool server_answers(const session_info &info, output &out, run_result &run) {
  if (info.tests.empty() || stopped()) return true;
  server_check check = check_server(info);
  if (check.answered || !check.reached || check.stopped || stopped()) return true;
  fail_before_library(info, out, run, info.tests.front(), check.failure);
  return false;
}

// A run whose idle probes all failed never passes: the last one says why.
bool idle_baseline_answered(const session_info &info, output &out, run_result &run,
                            test_kind kind) {
  if (run.idle_probes.empty()) return true;
  for (const probe_sample &probe : run.idle_probes) {
    if (probe.ok) return true;
  }
  fail_before_library(info, out, run, kind,
                      probe_diagnosis(info, run.idle_probes.back(), error_kind::other));
  return false;
}

// A run stopped before one of its tests began: cancelled there.
void cancel_run_at(run_result &run, test_kind kind) {
  run.status = run_status::cancelled;
  run.error = cancel_message();
  run.fault = error_kind::cancelled;
  run.failed_test = kind;
}

// Makes the library's call for a test where the command can stop waiting for it, the
// test current for the library's progress reports meanwhile. False when the call was
// left running after an interrupt.
bool call_while_current(const library_request &request,
                        const std::shared_ptr<library_answer> &answer, test_in_progress &test) {
  std::unique_lock<std::mutex> lock(output_mutex);
  background_call call([request, answer] {
    library_caller = true;
    call_library(request, *answer);
  });
  current_test = &test;
  lock.unlock();
  bool returned = call.wait();
  lock.lock();
  current_test = nullptr;
  return returned;
}

// What the library's answer makes of a test: passed (a throughput figure judged again),
// failed with the command's diagnosis, or cancelled.
void judge_answer(const session_info &info, run_result &run, test_kind kind, test_outcome &outcome,
                  const library_answer &answer, bool returned) {
  if (!returned || (answer.value < 0.0 && stopped())) {
    mark_cancelled(info, run, kind, outcome);
  } else if (answer.value >= 0.0) {
    outcome.ok = true;
    outcome.value = answer.value;
    outcome.jitter_ms = answer.jitter_ms;
    if (is_throughput(kind) && !stopped()) review_throughput(info, run, kind, outcome);
  } else {
    outcome.error = answer.error;
    // Any failure without a text still needs one for the person reading it.
    if (outcome.error.empty())
      outcome.error = std::string("The ") + test_name(kind) + " test failed";
    if (!is_throughput(kind) || !keep_part_that_ran(info, run, kind, outcome)) {
      diagnosis d = diagnose_failure(info, kind, outcome);
      outcome.cause = d.cause;
      outcome.fault = d.kind;
      // A diagnosis cut off by an interrupt makes the test a cancelled one.
      if (stopped()) {
        mark_cancelled(info, run, kind, outcome);
      } else {
        mark_failed(run, kind, outcome, run_status::failed);
      }
    }
  }
}

// Whether the set-up of a probe that started late in a throughput test measured the
// stream's queue: unless the idle baseline's set-ups were completed on the way.
bool late_probes_count(const run_result &run) {
  return !idle_setup_apart(run.idle_probes).has_value();
}

// Runs one test; false when the run cannot go on (the test failed or was cancelled).
bool run_test(const session_info &info, output &out, run_result &run, test_kind kind) {
  test_outcome &outcome = run.of(kind);
  if (stopped()) {
    cancel_run_at(run, kind);
    return false;
  }
  bool probing = info.loaded_latency && is_throughput(kind);
  if (probing && !run.loaded_latency) {
    take_idle_baseline(info, out, run);
    if (!stopped() && !idle_baseline_answered(info, out, run, kind)) return false;
  }
  if (stopped()) {
    mark_cancelled(info, run, kind, outcome);
    return false;
  }
  outcome.ran = true;
  out.test_started(run.index, kind);

  library_request request{info.test_host(), info.port, kind, info.ping_count, info.duration_ms};
  auto answer = std::make_shared<library_answer>();
  test_in_progress test{&out, run.index, kind, &outcome, steady::now()};
  // Started with the test and on its clock, so that each sample lines up with the
  // throughput reports; stopped and joined as soon as the library returns.
  std::unique_ptr<latency_prober> prober;
  const double ramp_ms = loaded_ramp_ms(info.duration_ms);
  if (probing) {
    auto pace = std::make_shared<loaded_pace>();
    pace->duration_ms = info.duration_ms;
    pace->ramp_ms = ramp_ms;
    pace->origin = test.started;
    pace->setups_count = late_probes_count(run);
    prober = start_prober(info, out, run.index, test_name(kind), test.started,
                          loaded_schedule(pace), pace);
  }
  const bool returned = call_while_current(request, answer, test);
  outcome.elapsed_ms = ms_since(test.started);
  if (prober) {
    // The probes in flight when the stream ended have their requests in its queue: they
    // are let end (within their own limits; an interrupt ends them at once), so that the
    // last part of the test, where the queue is deepest, is measured as the rest is.
    std::vector<probe_sample> probes = stopped() || !returned ? prober->stop() : prober->finish();
    outcome.probes = probes_under_load(probes, outcome.elapsed_ms, late_probes_count(run));
    for (probe_sample &sample : outcome.probes) sample.ramp = sample.elapsed_ms < ramp_ms;
  }
  if (returned) run.snapshot = answer->snapshot;
  judge_answer(info, run, kind, outcome, *answer, returned);
  {
    std::lock_guard<std::mutex> lock(output_mutex);
    out.test_finished(run.index, kind, outcome);
  }
  return outcome.ok && !outcome.cancelled;
}

}  // namespace

std::string cancel_message() {
  std::string name = interrupt_signal_name();
  if (name == "SIGINT") return TARVIK_ERR_CANCELLED;
  return "Stopped by " + name;
}

std::vector<run_result> run_session(const session_info &info, output &out) {
  std::vector<run_result> runs;
  runs.reserve(static_cast<std::size_t>(info.runs));
  tarvik_set_tick(on_library_tick);
  out.session_started(info);
  // The idle round trip that tells an empty line: the first run's that has one.
  std::optional<double> idle_reference;
  for (int index = 1; index <= info.runs; ++index) {
    run_result &run = runs.emplace_back();
    run.index = index;
    run.started = std::chrono::system_clock::now();
    // Drops the message of an earlier run; the cancel request it also clears comes back
    // from the interrupt flag, which run_test looks at before each test.
    tarvik_init();
    out.run_started(index);
    if (server_answers(info, out, run)) {
      for (std::size_t t = 0; t < info.tests.size(); ++t) {
        test_kind kind = info.tests[t];
        bool passed = run_test(info, out, run, kind);
        if (!idle_reference) idle_reference = idle_round_trip(run.idle_probes);
        // Whatever comes next, the next test or the next run, waits for the stream's
        // queue to drain; nothing waits after the last test of the session.
        bool more = index < info.runs || (passed && t + 1 < info.tests.size());
        if (more && is_throughput(kind) && run.of(kind).ran && !stopped())
          wait_for_empty_line(info, out, run, kind, idle_reference);
        if (!passed) break;
      }
    }
    run.finished = std::chrono::system_clock::now();
    {
      std::lock_guard<std::mutex> lock(output_mutex);
      out.run_finished(run);
    }
    if (run.status == run_status::cancelled || stopped() || call_left_running()) break;
  }
  tarvik_set_tick(nullptr);
  out.session_finished(runs);
  return runs;
}

}  // namespace tarvik::cli
