#include "session.h"

#include <yyjson.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <tarvik.h>

#include "failure_cause.h"
#include "interrupt.h"
#include "latency_probe.h"
#include "output_sink.h"
#include "stream_check.h"

namespace tarvik::cli {
namespace {

using steady = std::chrono::steady_clock;

// A progress report carries no user data, so the callback finds the test it belongs to
// here. It is set on the test's thread before the test starts and cleared after it
// returns; the library starts and joins its progress thread in between.
struct test_in_progress {
  output *out = nullptr;
  int run = 0;
  test_kind kind = test_kind::ping;
  test_outcome *outcome = nullptr;
  steady::time_point started{};
  std::thread::id thread{};
};

std::atomic<test_in_progress *> current_test{nullptr};

// The library's progress thread and the latency prober both report to the output while
// a throughput test runs; the output takes one event at a time.
std::mutex output_mutex;

// More reports than the longest allowed test makes; a guard, not a limit in practice.
constexpr std::size_t MAX_TICKS = 100000;

double ms_since(steady::time_point start) {
  return std::chrono::duration<double, std::milli>(steady::now() - start).count();
}

extern "C" void on_library_tick(const char *phase, int percent, double value) {
  // Reports keep coming while a test runs, so they are the quickest way to pass on a
  // Ctrl-C; the watcher thread covers the gaps between them.
  if (interrupt_watch::interrupted()) tarvik_cancel();
  if (output_error() != 0) return;
  test_in_progress *test = current_test.load(std::memory_order_acquire);
  if (test == nullptr || phase == nullptr) return;
  if (std::string_view(phase) != test_name(test->kind)) return;
  if (test->outcome->ticks.size() >= MAX_TICKS) return;
  tick report{ms_since(test->started), percent, value, std::this_thread::get_id() == test->thread};
  test->outcome->ticks.push_back(report);
  std::lock_guard<std::mutex> lock(output_mutex);
  test->out->test_progress(test->run, test->kind, report);
}

// Reads one number from the library's snapshot; 0.0 when it is not there.
double snapshot_number(const char *snapshot, const char *key) {
  std::unique_ptr<yyjson_doc, decltype(&yyjson_doc_free)> doc(
      yyjson_read(snapshot, std::strlen(snapshot), 0), &yyjson_doc_free);
  if (!doc) return 0.0;
  yyjson_val *value = yyjson_obj_get(yyjson_doc_get_root(doc.get()), key);
  return yyjson_is_num(value) ? yyjson_get_num(value) : 0.0;
}

double call_library(const session_info &info, test_kind kind) {
  switch (kind) {
    case test_kind::ping:
      return tarvik_ping(info.test_host().c_str(), info.port, info.ping_count);
    case test_kind::download:
      return tarvik_download(info.test_host().c_str(), info.port, info.duration_ms);
    case test_kind::upload:
      return tarvik_upload(info.test_host().c_str(), info.port, info.duration_ms);
  }
  return -1.0;
}

bool stopped() { return interrupt_watch::interrupted() || output_error() != 0; }

void mark_failed(run_result &run, test_kind kind, test_outcome &outcome, run_status status) {
  run.status = status;
  run.error = outcome.error;
  run.cause = outcome.cause;
  run.failed_test = kind;
}

// A throughput test that the library passed, looked at again: a stream that carried
// nothing or stopped fails, one that ended early keeps its figure and is cut short.
void review_throughput(const session_info &info, run_result &run, test_kind kind,
                       test_outcome &outcome) {
  stream_review review = review_stream(outcome, info.duration_ms);
  if (review.verdict == stream_verdict::full) return;
  outcome.error = stream_message(info, kind, review);
  outcome.cause = stream_cause(info, kind, review);
  if (review.verdict == stream_verdict::cut_short) {
    outcome.cut_short = true;
    // The first stream cut short names the run's problem; a later failure takes over.
    if (run.status == run_status::ok) mark_failed(run, kind, outcome, run_status::incomplete);
    return;
  }
  outcome.ok = false;
  mark_failed(run, kind, outcome, run_status::failed);
}

// A prober whose samples also go to the output as they come.
std::unique_ptr<latency_prober> start_prober(const session_info &info, output &out, int run,
                                             const char *phase, steady::time_point origin) {
  return std::make_unique<latency_prober>(
      info.test_host(), info.port, origin, [&out, run, phase](const probe_sample &sample) {
        if (output_error() != 0) return;
        std::lock_guard<std::mutex> lock(output_mutex);
        out.latency_sample(run, phase, sample);
      });
}

// The idle baseline: about a second of probes on the quiet line, before the first
// throughput test. Ctrl-C ends it early; the run then stops at the next test.
void take_idle_baseline(const session_info &info, output &out, run_result &run) {
  run.loaded_latency = true;
  steady::time_point start = steady::now();
  std::unique_ptr<latency_prober> prober = start_prober(info, out, run.index, "idle", start);
  auto end = start + std::chrono::milliseconds(IDLE_BASELINE_MS);
  while (steady::now() < end && !stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  run.idle_probes = prober->stop();
}

// Runs one test; false when the run cannot go on (the test failed or was cancelled).
bool run_test(const session_info &info, output &out, run_result &run, test_kind kind) {
  test_outcome &outcome = run.of(kind);
  if (stopped()) {
    run.status = run_status::cancelled;
    run.error = "Cancelled by user";
    run.failed_test = kind;
    return false;
  }
  bool probing = info.loaded_latency && is_throughput(kind);
  if (probing && !run.loaded_latency) take_idle_baseline(info, out, run);
  outcome.ran = true;
  out.test_started(run.index, kind);

  test_in_progress test{&out, run.index, kind, &outcome, steady::now(), std::this_thread::get_id()};
  // Started with the test and on its clock, so that each sample lines up with the
  // throughput reports; stopped and joined as soon as the library returns.
  std::unique_ptr<latency_prober> prober;
  if (probing) prober = start_prober(info, out, run.index, test_name(kind), test.started);
  current_test.store(&test, std::memory_order_release);
  double value = call_library(info, kind);
  current_test.store(nullptr, std::memory_order_release);
  if (prober) outcome.probes = prober->stop();
  outcome.elapsed_ms = ms_since(test.started);

  if (value >= 0.0) {
    outcome.ok = true;
    outcome.value = value;
    if (kind == test_kind::ping)
      outcome.jitter_ms = snapshot_number(tarvik_result_json(), "jitter_ms");
    if (is_throughput(kind) && !stopped()) review_throughput(info, run, kind, outcome);
  } else {
    bool cancelled = stopped();
    outcome.error = tarvik_last_error();
    // A cancelled test says so in the library's words; any other failure without a text
    // still needs one for the person reading it.
    if (cancelled) outcome.error = "Cancelled by user";
    if (outcome.error.empty()) outcome.error = std::string("The ") + test_name(kind) + " test failed";
    if (!cancelled) outcome.cause = failure_cause(info, kind, outcome);
    outcome.cancelled = cancelled;
    mark_failed(run, kind, outcome, cancelled ? run_status::cancelled : run_status::failed);
  }
  out.test_finished(run.index, kind, outcome);
  return outcome.ok;
}

}  // namespace

std::vector<run_result> run_session(const session_info &info, output &out) {
  std::vector<run_result> runs;
  runs.reserve(static_cast<std::size_t>(info.runs));
  tarvik_set_tick(on_library_tick);
  out.session_started(info);
  for (int index = 1; index <= info.runs; ++index) {
    run_result &run = runs.emplace_back();
    run.index = index;
    run.started = std::chrono::system_clock::now();
    // Drops the message of an earlier run; the cancel request it also clears comes back
    // from the flag, which stays set once Ctrl-C was pressed.
    tarvik_init();
    out.run_started(index);
    for (test_kind kind : info.tests) {
      if (!run_test(info, out, run, kind)) break;
    }
    run.finished = std::chrono::system_clock::now();
    run.snapshot = tarvik_result_json();
    out.run_finished(run);
    if (run.status != run_status::ok || stopped()) break;
  }
  tarvik_set_tick(nullptr);
  out.session_finished(runs);
  return runs;
}

}  // namespace tarvik::cli
