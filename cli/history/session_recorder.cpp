#include "session_recorder.h"

#include <atomic>
#include <cstdio>
#include <optional>

#include "history_store.h"
#include "prometheus_textfile.h"
#include "record/exit_status.h"
#include "run_row.h"

namespace tarvik::cli {
namespace {

// Goes from false to true and is not set back, so one failure counts even when later writes
// succeed.
std::atomic<bool> recording_failed{false};

void report(const char *what, const std::string &message) {
  std::fprintf(stderr, "tarvik: %s: %s\n", what, message.c_str());
  recording_failed.store(true);
}

class session_recorder final : public output {
 public:
  session_recorder(std::unique_ptr<output> out, const recording_options &options)
      : out_(std::move(out)), options_(options) {
    // The default path is looked up only when recording is on; a session that writes just the
    // textfile does not need it.
    if (options_.record && options_.history_file.empty())
      options_.history_file = default_history_file();
  }

  void session_started(const session_info &info) override {
    info_ = info;
    out_->session_started(info);
  }
  void run_started(int run) override { out_->run_started(run); }
  void test_started(int run, test_kind kind) override { out_->test_started(run, kind); }
  void test_progress(int run, test_kind kind, const tick &report) override {
    out_->test_progress(run, kind, report);
  }
  void latency_sample(int run, const char *phase, const probe_sample &sample) override {
    out_->latency_sample(run, phase, sample);
  }
  void test_finished(int run, test_kind kind, const test_outcome &outcome) override {
    out_->test_finished(run, kind, outcome);
  }

  // Each run is added when it ends, so that the runs before a crash or a kill are kept.
  // The textfile tells of the last run that was not cancelled: a run stopped by a
  // person or by the service manager says nothing of the line.
  void run_finished(const run_result &run) override {
    out_->run_finished(run);
    history_row row = run_row(info_, run);
    if (options_.record && !history_failed_) append(row);
    if (row.status != "cancelled") last_ = std::move(row);
  }

  void session_finished(const std::vector<run_result> &runs) override {
    out_->session_finished(runs);
    // last_ is empty when no run finished, and the textfile is then left alone. After three runs
    // it holds the third.
    if (!options_.textfile.empty() && last_) {
      try {
        write_file_atomically(options_.textfile, render_prometheus_textfile(*last_));
      } catch (const history_error &e) {
        report("cannot write the Prometheus textfile", e.what());
      }
    }
  }

 private:
  void append(const history_row &row) {
    try {
      // The store is opened at the first finished run and kept for the later ones.
      if (!store_) store_.emplace(history_store::open_for_append(options_.history_file));
      store_->append(row);
    } catch (const history_error &e) {
      // Said once: the later runs of the session would fail the same way.
      history_failed_ = true;
      store_.reset();
      report("cannot record the run", e.what());
    }
  }

  std::unique_ptr<output> out_;
  recording_options options_;
  session_info info_;
  std::optional<history_row> last_;
  std::optional<history_store> store_;
  bool history_failed_ = false;
};

}  // namespace

std::unique_ptr<output> record_session(std::unique_ptr<output> out,
                                       const recording_options &options) {
  if (!options.record && options.textfile.empty()) return out;
  return std::make_unique<session_recorder>(std::move(out), options);
}

int recording_status(int status) {
  if (recording_failed.load() &&
      (status == exit_code(exit_status::ok) || status == exit_code(exit_status::test_failed)))
    return exit_code(exit_status::recording_failed);
  return status;
}

}  // namespace tarvik::cli
