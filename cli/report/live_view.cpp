#include "report/live_view.h"

#include <algorithm>
#include <string>

#include "network/latency_probe.h"
#include "record/text_format.h"
#include "report/live_line.h"

namespace tarvik::cli {
namespace {

live_label label_of(test_kind kind) {
  switch (kind) {
    case test_kind::ping:
      return {"Ping", "Ping"};
    case test_kind::download:
      return {"Download", "Down"};
    case test_kind::upload:
      return {"Upload", "Up"};
  }
  return {"?", "?"};
}

constexpr live_label IDLE_LABEL{"Idle", "Idle"};
constexpr live_label SERVERS_LABEL{"Servers", "Srv"};
// "Waiting ━━━ 0%  for the line to empty": the whole text fits 80 columns this way.
constexpr live_label WAIT_LABEL{"Waiting", "Wait"};

class live_view final : public output {
 public:
  live_view(std::FILE *stream, terminal_style style, throughput_unit unit)
      : unit_(unit), line_(stream, style) {}

  void candidates_probing(const candidate_progress &progress) override {
    line_.draw(SERVERS_LABEL, 0, probed_text(progress));
  }

  void candidate_probed(const server_candidate &c, const candidate_progress &progress) override {
    std::string text = "  " + c.label;
    if (c.ping_ms) text += "  ping " + readable_number(*c.ping_ms) + " ms";
    if (!c.error.empty()) text += "  " + c.error;
    // The candidate's result goes above the line first, which redraws the old count; the draw
    // after it brings the count up to date.
    line_.print_above(text);
    // Integer division rounds down, so 3 of 8 shows 37 percent. A total of zero shows 100 and
    // avoids dividing by it.
    line_.draw(SERVERS_LABEL, progress.total > 0 ? 100 * progress.done / progress.total : 100,
               probed_text(progress));
  }

  void session_started(const session_info &info) override {
    info_ = info;
    line_.abandon();
  }

  void idle_started(int) override {
    idle_probes_ = 0;
    line_.draw(IDLE_LABEL, 0, "probing the idle line");
  }

  void latency_sample(int, const char *phase, const probe_sample &sample) override {
    if (std::string(phase) != "idle") return;
    ++idle_probes_;
    int percent = std::clamp(static_cast<int>(sample.elapsed_ms * 100 / IDLE_BASELINE_MS), 0, 100);
    std::string figure = sample.ok ? readable_number(sample.reply_ms) + " ms" : "no answer";
    line_.draw(IDLE_LABEL, percent, figure);
  }

  void test_started(int, test_kind kind) override {
    probes_ = 0;
    line_.draw(label_of(kind), 0, "");
  }

  void test_progress(int, test_kind kind, const tick &report) override {
    if (kind == test_kind::ping) {
      // Each ping report counts as one probe, so the third report of ten shows "3/10 probes".
      // test_started() sets the count back to zero for the next run.
      ++probes_;
      line_.draw(label_of(kind), report.percent,
                 std::to_string(probes_) + "/" + std::to_string(info_.ping_count) +
                     (info_.ping_count == 1 ? " probe" : " probes"));
    } else {
      line_.draw(label_of(kind), report.percent, figure_of(kind, report.value));
    }
  }

  void test_finished(int, test_kind kind, const test_outcome &outcome) override {
    if (outcome.ok) {
      int percent = outcome.cut_short || outcome.cancelled ? last_percent(outcome) : 100;
      line_.finish(label_of(kind), percent, figure_of(kind, outcome.value));
    } else {
      line_.abandon();
    }
  }

  void line_wait_started(int, test_kind) override {
    line_.draw(WAIT_LABEL, 0, "for the line to empty");
  }
  void line_wait_finished(int, const line_wait &) override { line_.abandon(); }

  // Clears a line that no test has closed, such as the idle one when a run ends before its first
  // test. After a finished test it does nothing.
  void run_finished(const run_result &) override { line_.abandon(); }
  void session_finished(const std::vector<run_result> &) override { line_.abandon(); }

 private:
  static std::string probed_text(const candidate_progress &progress) {
    return std::to_string(progress.done) + "/" + std::to_string(progress.total) + " probed";
  }

  std::string figure_of(test_kind kind, double value) const {
    if (kind == test_kind::ping) return readable_number(value) + " ms";
    return throughput_text(value, unit_);
  }

  // Ticks marked on_test_thread are passed over: with 40, 55 and a marked 100 the result is 55.
  // Without an unmarked tick it is 0.
  static int last_percent(const test_outcome &outcome) {
    int percent = 0;
    for (const tick &report : outcome.ticks) {
      if (!report.on_test_thread) percent = report.percent;
    }
    return percent;
  }

  throughput_unit unit_;
  live_line line_;
  session_info info_;
  int probes_ = 0;
  int idle_probes_ = 0;
};

class fanout final : public output {
 public:
  explicit fanout(std::vector<std::unique_ptr<output>> outputs) : outputs_(std::move(outputs)) {}

  void candidates_probing(const candidate_progress &p) override {
    for (auto &o : outputs_) o->candidates_probing(p);
  }
  void candidate_probed(const server_candidate &c, const candidate_progress &p) override {
    for (auto &o : outputs_) o->candidate_probed(c, p);
  }
  void session_started(const session_info &info) override {
    for (auto &o : outputs_) o->session_started(info);
  }
  void run_started(int run) override {
    for (auto &o : outputs_) o->run_started(run);
  }
  void idle_started(int run) override {
    for (auto &o : outputs_) o->idle_started(run);
  }
  void test_started(int run, test_kind kind) override {
    for (auto &o : outputs_) o->test_started(run, kind);
  }
  void test_progress(int run, test_kind kind, const tick &report) override {
    for (auto &o : outputs_) o->test_progress(run, kind, report);
  }
  void latency_sample(int run, const char *phase, const probe_sample &sample) override {
    for (auto &o : outputs_) o->latency_sample(run, phase, sample);
  }
  void test_finished(int run, test_kind kind, const test_outcome &outcome) override {
    for (auto &o : outputs_) o->test_finished(run, kind, outcome);
  }
  void line_wait_started(int run, test_kind after) override {
    for (auto &o : outputs_) o->line_wait_started(run, after);
  }
  void line_wait_finished(int run, const line_wait &wait) override {
    for (auto &o : outputs_) o->line_wait_finished(run, wait);
  }
  void run_finished(const run_result &run) override {
    for (auto &o : outputs_) o->run_finished(run);
  }
  void session_finished(const std::vector<run_result> &runs) override {
    for (auto &o : outputs_) o->session_finished(runs);
  }

 private:
  std::vector<std::unique_ptr<output>> outputs_;
};

}  // namespace

// The stream is kept as a plain pointer and is not closed here, so it must stay open for as long
// as the view is used.
std::unique_ptr<output> make_live_view(std::FILE *stream, terminal_style style,
                                       throughput_unit unit) {
  return std::make_unique<live_view>(stream, style, unit);
}

std::unique_ptr<output> make_fanout(std::vector<std::unique_ptr<output>> outputs) {
  return std::make_unique<fanout>(std::move(outputs));
}

}  // namespace tarvik::cli
