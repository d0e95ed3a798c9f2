#include "client_run.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "process_census.h"
#include "seeded_random.h"
#include "snapshot.h"
#include "tarvik.h"
#include "test_time.h"

namespace tarvik_hostile {

using namespace tarvik_test;

namespace {

inline constexpr const char *HOST = "127.0.0.1";
// Feeds the time bound only. The messages compared in message_allowed and judge spell out 3000 ms
// themselves, so a change here has to be made there too.
inline constexpr int CONNECT_WAIT_MS = 3000;
inline constexpr int TRANSFER_WAIT_MS = 20;
inline constexpr int PROBE_REPLY_BYTES = 8;
// Splits the connections of a full run by index: 0 to 9 are probes, 10 is the download, 11 the
// upload. The time bound and the latency check in judge rest on the same number.
inline constexpr int RUN_ALL_PROBES = 10;
// Room for a loaded machine and the sanitizers; a hang is far beyond it.
inline constexpr int MARGIN_MS = 1500;

// What the progress callback saw during the runs. A report while no call runs means a
// progress thread outlived its test; two at once mean the callbacks overlapped.
std::atomic<bool> call_running{false};
// Not cleared between runs, unlike the three counters below: on_tick raises and lowers it in
// pairs, so it comes back to zero by itself.
std::atomic<int> callbacks_inside{0};
std::atomic<int> late_reports{0};
std::atomic<int> overlapping_reports{0};
std::atomic<int> malformed_reports{0};

void on_tick(const char *phase, int percent, double value) {
  // fetch_add returns the value from before the addition, so anything above zero means another
  // callback has not left yet.
  if (callbacks_inside.fetch_add(1) > 0) ++overlapping_reports;
  if (!call_running.load()) ++late_reports;
  const std::string p = phase != nullptr ? phase : "";
  const bool known = p == "ping" || p == "download" || p == "upload" || p == "complete";
  // A null phase has become an empty string and counts as malformed. The sign test alone would let
  // a NaN through, because NaN < 0.0 is false.
  if (!known || percent < 0 || percent > 100 || !std::isfinite(value) || value < 0.0) {
    ++malformed_reports;
  }
  callbacks_inside.fetch_sub(1);
}

// Polls a count until it comes back to what it was, for at most a second: a thread that
// has been joined can still be listed for a moment while the kernel finishes it. (A
// progress thread that was never joined ends by itself soon after its test; the late
// report it makes on its way out is what gives it away.)
int settled(int (*count)(), int expected) {
  int now = count();
  // 200 pauses of 5 ms make up the second. The last count is returned even when it never matched,
  // so the caller has to compare it again.
  for (int i = 0; i < 200 && now != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    now = count();
  }
  return now;
}

// Leaves out the peer threads, so it can be compared while the server and the canceller are still
// running; all_threads can be compared only once the canceller is joined.
int own_threads() { return threads_outside_peers(); }
int all_threads() { return thread_count(); }

// Calls tarvik_cancel once after a delay, from a thread of its own, unless the run has
// ended first.
class canceller {
 public:
  // A negative delay starts no thread, and finish then returns at once. A delay of zero does not
  // wait, so the cancel can land before the call has begun.
  explicit canceller(int after_ms) {
    if (after_ms < 0) return;
    thread_ = std::thread([this, after_ms] {
      std::unique_lock<std::mutex> lock(mutex_);
      // The predicate catches a finish that came before the wait started, and keeps a spurious
      // wake-up from ending the wait early. tarvik_cancel runs with the mutex held, so finish
      // cannot go past its own lock while a cancel is under way.
      if (!done_cv_.wait_for(lock, std::chrono::milliseconds(after_ms), [this] { return done_; })) {
        tarvik_cancel();
      }
    });
    // The name marks the thread as a peer. Without it, a canceller still waiting out its delay
    // would look like a thread that the call left behind.
    name_peer_thread(thread_.native_handle(), "cancel");
  }
  ~canceller() { finish(); }
  canceller(const canceller &) = delete;
  canceller &operator=(const canceller &) = delete;

  // May be called again: after the join the thread is no longer joinable, so the destructor does
  // nothing once run_once has finished it. The mutex is released before the join because the
  // thread must take it to wake up and leave.
  void finish() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

double call(const run_plan &plan, int port) {
  switch (plan.function) {
    case test_function::ping:
      return tarvik_ping(HOST, port, plan.count);
    case test_function::download:
      return tarvik_download(HOST, port, plan.duration_ms);
    case test_function::upload:
      return tarvik_upload(HOST, port, plan.duration_ms);
    case test_function::run_all:
      return tarvik_run_all(HOST, port, plan.duration_ms);
  }
  return -2.0;
}

// The exchange that the index-th connection of a run carries.
exchange exchange_of(test_function f, std::size_t index) {
  switch (f) {
    case test_function::ping:
      return exchange::ping;
    case test_function::download:
      return exchange::download;
    case test_function::upload:
      return exchange::upload;
    case test_function::run_all:
      if (index < RUN_ALL_PROBES) return exchange::ping;
      return index == RUN_ALL_PROBES ? exchange::download : exchange::upload;
  }
  return exchange::ping;
}

// Resolver and connect failures are allowed for each function; the others depend on the stages it
// has, so a full run may fail with the message of a probe, a download or an upload.
bool message_allowed(test_function f, const std::string &message, int port, bool cancel) {
  const std::string server = std::string(HOST) + ":" + std::to_string(port);
  if (message == "DNS resolution failed" || message == "Connect failed to " + server ||
      message == "Connect timeout after 3000 ms to " + server) {
    return true;
  }
  if (message == "Cancelled by user") return cancel;
  const bool ping = f == test_function::ping || f == test_function::run_all;
  const bool down = f == test_function::download || f == test_function::run_all;
  const bool up = f == test_function::upload || f == test_function::run_all;
  if (ping && (message == "Ping send failed" || message == "Ping timeout")) return true;
  if ((down || up) && message == "Send failed") return true;
  if (down && message == "Recv failed") return true;
  // A run whose every stage succeeded and that a cancel then failed leaves no message.
  return f == test_function::run_all && cancel && message.empty();
}

const char *own_phase(test_function f) {
  switch (f) {
    case test_function::ping:
      return "ping";
    case test_function::download:
      return "download";
    case test_function::upload:
      return "upload";
    case test_function::run_all:
      return "error";
  }
  return "";
}

// Checks the returned value, the message and the snapshot; returns what is wrong.
std::string judge(const run_plan &plan, int port, double result, const std::string &message,
                  const std::string &before, const std::string &after,
                  const std::vector<connection_plan> &plans) {
  const bool cancel = plan.cancel_after_ms >= 0;
  // A cancel that came before the call's first check fails it with nothing changed.
  if (cancel && result == -1.0 && message == "Cancelled by user" && after == before) return "";
  const snapshot snap = parse_snapshot(after);
  const bool whole = plan.function == test_function::run_all;
  if (!std::isfinite(result)) return "returned a value that is not finite";
  if (result != -1.0 && (result < 0.0 || (whole && result != 0.0))) {
    return "returned " + std::to_string(result) + ", neither a result nor -1";
  }
  if (!snap.complete) return "snapshot not valid: " + snap.problem + ": " + after;
  if (snap.server != std::string(HOST) + ":" + std::to_string(port)) {
    return "snapshot names the server " + snap.server;
  }
  if (result >= 0.0) {
    if (snap.phase != "complete") return "succeeded with the phase " + snap.phase;
    const double stored = plan.function == test_function::ping       ? snap.ping_ms
                          : plan.function == test_function::download ? snap.download_mbps
                          : plan.function == test_function::upload   ? snap.upload_mbps
                                                                     : 0.0;
    if (stored != result) return "the snapshot lost the result " + std::to_string(result);
    if (whole && !(snap.ping_ms > 0.0)) return "a full run left no latency result";
    return "";
  }
  if (!message_allowed(plan.function, message, port, cancel)) {
    return "failed with a message outside the catalogue: \"" + message + "\"";
  }
  if (!cancel && snap.phase != own_phase(plan.function) && snap.phase != "error") {
    return "failed with the phase " + snap.phase;
  }
  if (whole && plans.size() > RUN_ALL_PROBES && !(snap.ping_ms > 0.0)) {
    return "a full run that got past its latency stage lost the latency result";
  }
  if (plan.stalled && !cancel &&
      message !=
          "Connect timeout after 3000 ms to " + std::string(HOST) + ":" + std::to_string(port)) {
    return "a listener that never completes a connection gave \"" + message + "\"";
  }
  bool all_harmless = !plan.stalled && !cancel;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    all_harmless = all_harmless && harmless(plans[i].what, exchange_of(plan.function, i));
  }
  if (all_harmless) return "failed (\"" + message + "\") although every connection was harmless";
  return "";
}

std::string describe_plans(const std::vector<connection_plan> &plans) {
  std::ostringstream text;
  text << plans.size() << " connection(s):";
  for (const auto &plan : plans) text << " " << describe(plan);
  return text.str();
}

}  // namespace

const char *function_name(test_function f) {
  switch (f) {
    case test_function::ping:
      return "ping";
    case test_function::download:
      return "download";
    case test_function::upload:
      return "upload";
    case test_function::run_all:
      return "run_all";
  }
  return "?";
}

// Leaves *f untouched when the name is unknown.
bool function_from_name(const std::string &name, test_function *f) {
  for (const test_function each : {test_function::ping, test_function::download,
                                   test_function::upload, test_function::run_all}) {
    if (name == function_name(each)) {
      *f = each;
      return true;
    }
  }
  return false;
}

// The same seed gives the same plan, because the choices come from one generator in a fixed order.
// Adding or moving a draw changes the fields drawn after it for existing seeds. The XOR starts
// this generator from another value than the plain seed that run_once hands to the server.
run_plan spec_for(test_function f, std::uint64_t seed) {
  seeded_random random(seed ^ 0xC0FFEE123456789ULL);
  run_plan plan;
  plan.function = f;
  plan.seed = seed;
  plan.stalled = random.chance(1.0 / 16.0);
  const double shares[] = {0.0, 0.2, 0.5, 1.0};
  plan.hostile_share = shares[random.between(0, 3)];
  plan.count = static_cast<int>(random.between(1, 5));
  plan.duration_ms = static_cast<int>(random.between(10, 80));
  if (random.chance(1.0 / 8.0)) plan.cancel_after_ms = static_cast<int>(random.between(0, 300));
  plan.with_callback = !random.chance(1.0 / 8.0);
  return plan;
}

int bound_ms(const run_plan &plan) {
  const int probes = plan.function == test_function::ping      ? plan.count
                     : plan.function == test_function::run_all ? RUN_ALL_PROBES
                                                               : 0;
  const int stages = plan.function == test_function::run_all ? 2
                     : plan.function == test_function::ping  ? 0
                                                             : 1;
  // One call waits at most once: its first failing connect or probe ends it.
  return CONNECT_WAIT_MS + probes * PROBE_REPLY_BYTES * TRICKLE_GAP_MAX_MS +
         stages * (plan.duration_ms + TRANSFER_WAIT_MS) + MARGIN_MS;
}

run_outcome run_once(hostile_server &server, const run_plan &plan) {
  const int port = plan.stalled ? server.stalled_port() : server.port();
  const int descriptors_before = descriptor_count();
  const int threads_before = thread_count();
  const int own_threads_before = threads_outside_peers();
  const std::string snapshot_before = tarvik_result_json();
  server.begin_run(plan.seed, plan.hostile_share);

  run_outcome outcome;
  // Most runs watch the progress reports; the others run with no callback at all.
  tarvik_set_tick(plan.with_callback ? on_tick : nullptr);
  late_reports = overlapping_reports = malformed_reports = 0;
  canceller cancel(plan.cancel_after_ms);
  call_running = true;
  const auto start = std::chrono::steady_clock::now();
  const double result = call(plan, port);
  outcome.elapsed_ms = ms_since(start);
  call_running = false;
  // Before the server lets go of anything: a progress thread that was not joined is
  // still here, and reports late before it ends.
  const int own_threads_after = settled(own_threads, own_threads_before);
  const std::string message = tarvik_last_error();
  const std::string snapshot_after = tarvik_result_json();
  cancel.finish();
  const std::vector<connection_plan> plans = server.end_run();
  const int descriptors_after = descriptor_count();
  const int threads_after = settled(all_threads, threads_before);
  tarvik_set_tick(nullptr);
  tarvik_init();

  outcome.result = result >= 0.0 ? "ok" : message;
  std::string problem;
  if (outcome.elapsed_ms > bound_ms(plan)) {
    problem = "took " + std::to_string(outcome.elapsed_ms) + " ms, over its bound of " +
              std::to_string(bound_ms(plan)) + " ms";
  } else if (own_threads_after != own_threads_before) {
    problem = "left " + std::to_string(own_threads_after - own_threads_before) +
              " thread(s) running after it returned";
  } else if (late_reports > 0 || overlapping_reports > 0 || malformed_reports > 0) {
    problem = "progress reports went wrong: " + std::to_string(late_reports) +
              " after the call returned, " + std::to_string(overlapping_reports) +
              " overlapping, " + std::to_string(malformed_reports) + " malformed";
  } else if (descriptors_after != descriptors_before) {
    problem = "left " + std::to_string(descriptors_after - descriptors_before) +
              " descriptor(s) open:\n" + describe_descriptors();
  } else if (threads_after != threads_before) {
    problem = "the process has " + std::to_string(threads_after - threads_before) +
              " more thread(s) than before";
  } else {
    problem = judge(plan, port, result, message, snapshot_before, snapshot_after, plans);
  }
  outcome.passed = problem.empty();
  if (!outcome.passed) {
    std::ostringstream text;
    text << problem << " [returned " << result << ", last error \"" << message << "\", stalled "
         << plan.stalled << ", hostile share " << plan.hostile_share << ", count " << plan.count
         << ", duration " << plan.duration_ms << " ms, cancel after " << plan.cancel_after_ms
         << " ms, " << describe_plans(plans) << "]";
    outcome.problem = text.str();
  }
  return outcome;
}

}  // namespace tarvik_hostile
