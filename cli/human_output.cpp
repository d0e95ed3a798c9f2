/*
 * Prints a session for people, in a form that depends on the terminal, the quiet flag and the
 * number of runs. Test events drive the live line when live() holds. A single run ends in a
 * summary, while several runs end in a table, with a plain line per run where there is no live
 * view. Quiet drops the progress and headings but keeps the summary or table.
 */
#include "human_output.h"

#include <optional>
#include <string>
#include <tarvik.h>

#include "live_line.h"
#include "stats.h"
#include "text_format.h"

namespace tarvik::cli {
namespace {

const char *label_of(test_kind kind) {
  switch (kind) {
    case test_kind::ping:
      return "Ping";
    case test_kind::download:
      return "Download";
    case test_kind::upload:
      return "Upload";
  }
  // Reached only by a value outside the enumerators; the switch covers the three tests.
  return "?";
}

std::string figure_of(test_kind kind, double value) {
  return readable_number(value) + (kind == test_kind::ping ? " ms" : " Mbit/s");
}

class human_output final : public output {
 public:
  human_output(std::FILE *stream, terminal_style style, bool quiet)
      : stream_(stream), style_(style), quiet_(quiet), line_(stream, style) {}

  void session_started(const session_info &info) override {
    info_ = info;
    if (quiet_) return;
    std::string where = "server " + info.server_label() + (info.local ? " (local)" : "");
    std::fprintf(stream_, "%s  %s  %s\n",
                 style_.paint("tarvik " TARVIK_VERSION_STRING, "1").c_str(),
                 style_.utf8 ? "·" : "-", where.c_str());
    std::fflush(stream_);
  }

  void run_started(int run) override {
    if (quiet_ || info_.runs == 1) return;
    std::fprintf(
        stream_, "%s\n",
        style_.paint("Run " + std::to_string(run) + " of " + std::to_string(info_.runs), "2")
            .c_str());
    std::fflush(stream_);
  }

  void test_started(int, test_kind kind) override {
    // Without this reset the count would run on into the next run: with 10 probes, its first would
    // show as 11/10.
    probes_ = 0;
    if (live()) line_.draw(label_of(kind), 0, "");
  }

  void test_progress(int, test_kind kind, const tick &report) override {
    if (!live()) return;
    // Ping shows how many reports have come in, not their value: the third of ten draws "3/10
    // probes".
    if (kind == test_kind::ping) {
      ++probes_;
      line_.draw(label_of(kind), report.percent,
                 std::to_string(probes_) + "/" + std::to_string(info_.ping_count) + " probes");
    } else {
      line_.draw(label_of(kind), report.percent, figure_of(kind, report.value));
    }
  }

  void test_finished(int, test_kind kind, const test_outcome &outcome) override {
    if (!live()) return;
    if (outcome.ok) {
      line_.finish(label_of(kind), 100, figure_of(kind, outcome.value));
    } else {
      line_.abandon();
    }
  }

  void run_finished(const run_result &run) override {
    // Ends a line that a test left open, so that what follows starts on its own line; with no open
    // line it does nothing.
    line_.abandon();
    if (run.status != run_status::ok) return;
    if (info_.runs == 1) {
      print_summary(run);
    } else if (!quiet_ && !live()) {
      print_run_line(run);
    }
  }

  void session_finished(const std::vector<run_result> &runs) override {
    line_.abandon();
    // The emptiness check has to come first, as back() needs an element. Only the last run's
    // status is looked at.
    bool all_ok = !runs.empty() && runs.back().status == run_status::ok;
    if (info_.runs > 1 && all_ok) print_table(runs);
    std::fflush(stream_);
  }

 private:
  bool live() const { return style_.live && !quiet_; }

  void print_row(const char *label, const std::string &text) {
    std::fprintf(stream_, "%s %s\n", style_.paint(padded_label(label), "2").c_str(), text.c_str());
  }

  // Pads to ten characters, so "Ping" gets six spaces, and a longer label would be cut. It runs
  // before paint, because escape codes would otherwise count towards the width.
  static std::string padded_label(const char *label) {
    std::string text(label);
    text.resize(10, ' ');
    return text;
  }

  void print_summary(const run_result &run) {
    if (!quiet_) std::fputs("\n", stream_);
    print_row("Server", info_.server_label() + (info_.local ? " (local)" : ""));
    const test_outcome &ping = run.of(test_kind::ping);
    if (ping.ok) {
      print_row("Ping", style_.paint(figure_of(test_kind::ping, ping.value), "1") + "   jitter " +
                            style_.paint(figure_of(test_kind::ping, ping.jitter_ms), "1"));
    }
    for (test_kind kind : {test_kind::download, test_kind::upload}) {
      const test_outcome &outcome = run.of(kind);
      if (outcome.ok) print_row(label_of(kind), style_.paint(figure_of(kind, outcome.value), "1"));
    }
    std::fflush(stream_);
  }

  void print_run_line(const run_result &run) {
    std::string text = "Run " + std::to_string(run.index) + ":";
    // The first figure follows the colon after a space and the later ones follow a comma; a
    // skipped figure leaves the separator as it was.
    const char *separator = " ";
    for (figure f : ALL_FIGURES) {
      std::optional<double> value = figure_value(run, f);
      if (!value) continue;
      test_kind kind = figure_test(f);
      // test_name names a test, not a figure, so jitter needs its own word here.
      std::string name = f == figure::jitter_ms ? "jitter" : test_name(kind);
      text += separator + name + " " + figure_of(kind, *value);
      separator = ", ";
    }
    std::fprintf(stream_, "%s\n", text.c_str());
    std::fflush(stream_);
  }

  void print_table(const std::vector<run_result> &runs) {
    if (!quiet_) std::fputs("\n", stream_);
    std::fprintf(
        stream_, "%s\n",
        style_.paint(info_.server_label() + ", " + std::to_string(runs.size()) + " runs", "1")
            .c_str());
    // The heading and the rows below use the same column widths, 18 and three times 12, so they
    // have to be changed together.
    std::fprintf(stream_, "%-18s %12s %12s %12s\n", "", "median", "min", "max");
    // Matched to ALL_FIGURES by position: a figure added or moved there needs the same change
    // here, or the rows get wrong labels.
    const char *labels[] = {"Ping (ms)", "Jitter (ms)", "Download (Mbit/s)", "Upload (Mbit/s)"};
    int row = 0;
    for (figure f : ALL_FIGURES) {
      std::optional<spread> s = figure_spread(runs, f);
      // The index moves on before the skip, so a missing figure does not shift the labels: without
      // a jitter spread, the third figure still takes labels[2].
      const char *label = labels[row++];
      if (!s) continue;
      std::fprintf(stream_, "%-18s %12s %12s %12s\n", label, readable_number(s->median).c_str(),
                   readable_number(s->min).c_str(), readable_number(s->max).c_str());
    }
  }

  std::FILE *stream_;
  terminal_style style_;
  bool quiet_;
  live_line line_;
  session_info info_;
  int probes_ = 0;
};

}  // namespace

std::unique_ptr<output> make_human_output(std::FILE *stream, terminal_style style, bool quiet) {
  return std::make_unique<human_output>(stream, style, quiet);
}

}  // namespace tarvik::cli
