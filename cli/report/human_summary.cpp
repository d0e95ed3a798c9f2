#include "report/human_summary.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <tarvik.h>

#include "figures/loaded_latency.h"
#include "figures/stats.h"
#include "network/failure_diagnosis.h"
#include "record/text_format.h"
#include "report/stdout_writes.h"
#include "report/table_layout.h"

namespace tarvik::cli {
namespace {

// The switch has no default, so that a compiler can warn when a kind is added; "?" is left for a
// value outside the enumeration.
const char *label_of(test_kind kind) {
  switch (kind) {
    case test_kind::ping:
      return "Ping";
    case test_kind::download:
      return "Download";
    case test_kind::upload:
      return "Upload";
  }
  return "?";
}

// What the latency figure is, next to it, so that nobody reads it as an ICMP ping.
constexpr const char *LATENCY_NOTE =
    "(TCP connection set-up + one request and reply: ~2 round trips)";

class human_output final : public output {
 public:
  human_output(std::FILE *stream, terminal_style style, bool quiet, throughput_unit unit,
               bool live_here)
      : stream_(stream), style_(style), quiet_(quiet), unit_(unit), live_here_(live_here) {}

  void session_started(const session_info &info) override {
    // Stored before the quiet check, since a quiet session still prints its summary or table from
    // it.
    info_ = info;
    if (quiet_) return;
    std::string where = "server " + server_text();
    print_line(style_.paint("tarvik " TARVIK_VERSION_STRING, "1") + "  " +
                   (style_.utf8 ? "·" : "-") + "  " + where,
               LABEL_COLUMNS + 1);
    flush_output(stream_);
  }

  // Above the live lines of each run; without them each run has a line of its own.
  void run_started(int run) override {
    if (quiet_ || info_.runs == 1 || !live_here_) return;
    std::fprintf(
        stream_, "%s\n",
        style_.paint("Run " + std::to_string(run) + " of " + std::to_string(info_.runs), "2")
            .c_str());
    flush_output(stream_);
  }

  void run_finished(const run_result &run) override {
    // Every figure that was measured is shown, also when a later test failed. With
    // several runs, a line for each: the live view showed those that passed.
    if (info_.runs == 1) {
      // A single run gets its summary even when quiet. With several, a run that failed or was
      // cancelled gets a line even beside the live view, unless quiet.
      print_summary(run);
    } else if (!quiet_ && (!live_here_ || run.status != run_status::ok)) {
      print_run_line(run);
    }
  }

  // With several runs, the spread of those that passed.
  void session_finished(const std::vector<run_result> &runs) override {
    std::vector<run_result> passed;
    for (const run_result &run : runs) {
      if (run.status == run_status::ok) passed.push_back(run);
    }
    // The table gets only the passed runs, but the full count goes along so that its title can
    // tell that some are missing. If none passed there is no table.
    if (info_.runs > 1 && !passed.empty()) print_table(passed, runs.size());
    flush_output(stream_);
  }

 private:
  // Summary lines fit a terminal narrower than 80 columns, and 80 on a wider one or
  // in a file, broken between words.
  std::size_t line_width() const {
    // A live terminal of 120 columns gives 80, one of 60 gives 60 and one of 10 gives 20, the
    // lower limit.
    int columns = style_.live ? std::min(style_.columns, 80) : 80;
    return static_cast<std::size_t>(std::max(columns, 20));
  }

  // A narrow terminal leaves no room for the labels' width: lines go on nearer the edge.
  void print_line(const std::string &text, std::size_t indent) {
    // The indent is at most a quarter of the width: the usual 11 holds from 44 columns on, 40
    // columns give 10 and 20 give 5.
    std::size_t width = line_width();
    std::fprintf(stream_, "%s\n", wrap_words(text, width, std::min(indent, width / 4)).c_str());
  }

  // Jitter goes through here as ping, because both are in ms; unit_ matters for throughput only.
  std::string figure_of(test_kind kind, double value) const {
    if (kind == test_kind::ping) return readable_number(value) + " ms";
    return throughput_text(value, unit_);
  }

  std::string server_text() const {
    std::string text = info_.server_label();
    if (info_.test_host() != info_.host) text += " (" + info_.test_host() + ")";
    return text + (info_.local ? " (local)" : "");
  }

  std::string candidate_text(const server_candidate &c) const {
    std::string text = c.label;
    if (!c.address.empty() && c.address != c.host) text += " (" + c.address + ")";
    if (c.ping_ms) text += "  ping " + figure_of(test_kind::ping, *c.ping_ms);
    if (!c.error.empty()) text += "  " + c.error;
    return (c.chosen ? "* " : "  ") + text + (c.chosen ? "   chosen: lowest latency" : "");
  }

  static int last_percent(const test_outcome &outcome) {
    int percent = 0;
    for (const tick &report : outcome.ticks) {
      if (!report.on_test_thread) percent = report.percent;
    }
    return percent;
  }

  // The figure of a test as the summary shows it, with what became of the test.
  std::string outcome_text(const test_outcome &outcome, const std::string &figure) const {
    if (outcome.cut_short) return figure + "   " + style_.paint(outcome.error, "33");
    // A cancelled test keeps the figure of the part that ran, if anything ran.
    if (outcome.cancelled && outcome.ok)
      return figure + "   " +
             style_.paint("cancelled after " + seconds_text(outcome.elapsed_ms), "33");
    if (outcome.ok && !outcome.note.empty())
      return figure + "   " + style_.paint(outcome.note, "2");
    if (outcome.ok) return figure;
    if (outcome.cancelled) return style_.paint("cancelled", "33");
    return style_.paint("failed: " + outcome.error, "31");
  }

  void print_row(const char *label, const std::string &text) {
    // The label is padded before it is painted, so that colour codes do not count towards its
    // width. With the space after it the text starts behind 11 columns, the indent that wrapped
    // lines go back to.
    print_line(style_.paint(padded_label(label), "2") + " " + text, LABEL_COLUMNS + 1);
  }

  static constexpr std::size_t LABEL_COLUMNS = 10;

  static std::string padded_label(const char *label) {
    std::string text(label);
    // resize also cuts, so a label of more than 10 characters would lose its end. "  Download", as
    // the latency block passes it, fills the 10 exactly.
    text.resize(LABEL_COLUMNS, ' ');
    return text;
  }

  void print_summary(const run_result &run) {
    if (!quiet_) std::fputs("\n", stream_);
    print_row("Server", server_text());
    // The empty label puts the candidates below the server's text instead of below its label.
    for (const server_candidate &c : info_.candidates) print_row("", candidate_text(c));
    const test_outcome &ping = run.of(test_kind::ping);
    if (ping.ran) {
      // Built for a failed or cancelled ping too; outcome_text then leaves it out and gives the
      // reason instead.
      std::string figure = style_.paint(figure_of(test_kind::ping, ping.value), "1") +
                           "   jitter " +
                           style_.paint(figure_of(test_kind::ping, ping.jitter_ms), "1") + "   " +
                           style_.paint(LATENCY_NOTE, "2");
      print_row("Ping", outcome_text(ping, figure));
    }
    for (test_kind kind : {test_kind::download, test_kind::upload}) {
      const test_outcome &outcome = run.of(kind);
      // A test that did not run gets no row at all, unlike one that ran and failed.
      if (!outcome.ran) continue;
      print_row(label_of(kind),
                outcome_text(outcome, style_.paint(figure_of(kind, outcome.value), "1")));
    }
    if (run.loaded_latency) print_loaded_latency(run);
    flush_output(stream_);
  }

  static std::string probes_text(const probe_counts &counts) {
    return std::to_string(counts.made) + (counts.made == 1 ? " probe, " : " probes, ") +
           std::to_string(counts.failed) + " failed";
  }

  // A missing value becomes "-", so that the row keeps its shape when too little was measured for
  // a figure.
  std::string ms_text(std::optional<double> value) const {
    return value ? figure_of(test_kind::ping, *value) : std::string("-");
  }

  // The latency-under-load block: the idle round trip, then each direction that ran.
  void print_loaded_latency(const run_result &run) {
    std::fprintf(stream_, "%s\n", style_.paint("Latency under load", "1").c_str());
    std::optional<double> idle = idle_round_trip(run.idle_probes);
    print_row("  Idle", style_.paint(ms_text(idle), "1") + "   " +
                            style_.paint("(request to reply: 1 round trip; " +
                                             probes_text(count_probes(run.idle_probes)) + ")",
                                         "2"));
    if (std::optional<double> setup = idle_setup_apart(run.idle_probes)) {
      print_row("", style_.paint("connections stood after " + ms_text(setup) +
                                     ", far sooner than the server replied: something on the "
                                     "path (a proxy?) completes them",
                                 "33"));
    }
    for (test_kind kind : {test_kind::download, test_kind::upload}) {
      const test_outcome &outcome = run.of(kind);
      if (!outcome.ran) continue;
      loaded_figures f = loaded_figures_of(outcome.probes, idle);
      std::string text = style_.paint(ms_text(f.median_ms), "1") + "   p90 " + ms_text(f.p90_ms);
      if (f.increase_ms) {
        text += std::string("   ") + (*f.increase_ms < 0.0 ? "" : "+") + ms_text(f.increase_ms);
      }
      if (f.rpm) text += "   " + std::to_string(std::lround(*f.rpm)) + " RPM";
      if (f.grade && !outcome.cancelled) text += std::string("   grade ") + f.grade;
      std::string counts = "(" + probes_text(f.counts) + ")";
      text += "   " + style_.paint(counts, f.counts.failed > 0 ? "33" : "2");
      print_row((std::string("  ") + label_of(kind)).c_str(), text);
    }
    if (const char *grade = worst_grade(run)) print_row("  Grade", style_.paint(grade, "1"));
  }

  void print_run_line(const run_result &run) {
    std::string text = "Run " + std::to_string(run.index) + ":";
    const char *separator = " ";
    for (figure f : ALL_FIGURES) {
      std::optional<double> value = figure_value(run, f);
      if (!value) continue;
      test_kind kind = figure_test(f);
      std::string name = f == figure::jitter_ms ? "jitter" : test_name(kind);
      text += separator + name + " " + figure_of(kind, *value);
      if (f != figure::jitter_ms && run.of(kind).cut_short) text += " (cut short)";
      if (f != figure::jitter_ms && run.of(kind).cancelled) text += " (cancelled)";
      separator = ", ";
    }
    if (const char *grade = worst_grade(run)) text += separator + std::string("grade ") + grade;
    if (run.status == run_status::failed && run.failed_test)
      text += separator + std::string(test_name(*run.failed_test)) + " failed: " + run.error;
    if (run.status == run_status::cancelled) text += separator + std::string("cancelled");
    print_line(text, LABEL_COLUMNS + 1);
    flush_output(stream_);
  }

  void print_table(const std::vector<run_result> &runs, std::size_t total) {
    if (!quiet_) std::fputs("\n", stream_);
    std::string title = info_.server_label() + ", " + std::to_string(total) + " runs";
    if (runs.size() != total) title += ", " + std::to_string(runs.size()) + " passed";
    print_line(style_.paint(title, "1"), LABEL_COLUMNS + 1);
    std::fputs(spread_table(runs).c_str(), stream_);
  }

  // The median, least and greatest of each figure over the runs, as a table that fits
  // the width (COLUMNS, the terminal's, or 80, and never more than 80): the greatest
  // and then the least are left out where it is too narrow, never a number broken.
  std::string spread_table(const std::vector<run_result> &runs) const {
    std::size_t width = std::min<std::size_t>(table_width(stream_), 80);
    const char *ellipsis = style_.utf8 ? "\u2026" : "~";
    table_text table = lay_out_table(spread_columns(runs, false), width, ellipsis);
    if (table.left_out == 0) return table.text;
    return lay_out_table(spread_columns(runs, true), width, ellipsis).text;
  }

  // The columns of the spread table; short labels ("Down Gbit/s") for a narrow one.
  std::vector<table_column> spread_columns(const std::vector<run_result> &runs,
                                           bool short_labels) const {
    const char *long_labels[] = {"Ping", "Jitter", "Download", "Upload"};
    const char *narrow_labels[] = {"Ping", "Jitter", "Down", "Up"};
    const char *const *labels = short_labels ? narrow_labels : long_labels;
    std::vector<table_column> columns = {{"", "", {}, false, 0, 0},
                                         {"median", "", {}, true, 0, 0},
                                         {"min", "", {}, true, 1, 0},
                                         {"max", "", {}, true, 2, 0}};
    int row = 0;
    for (figure f : ALL_FIGURES) {
      std::optional<spread> s = figure_spread(runs, f);
      std::string label = labels[row++];
      if (!s) continue;
      // A throughput row is in one unit, the one its median reads best in.
      double scale = 1.0;
      if (is_throughput(figure_test(f))) {
        throughput_unit unit = unit_for(s->median, unit_);
        scale = unit_scale(unit);
        label += short_labels ? std::string(" ") + unit_name(unit)
                              : std::string(" (") + unit_name(unit) + ")";
      } else {
        label += short_labels ? " ms" : " (ms)";
      }
      columns[0].cells.push_back(label);
      columns[1].cells.push_back(readable_number(s->median * scale));
      columns[2].cells.push_back(readable_number(s->min * scale));
      columns[3].cells.push_back(readable_number(s->max * scale));
    }
    return columns;
  }

  // Not closed here, so the stream has to stay open for as long as events arrive.
  std::FILE *stream_;
  terminal_style style_;
  bool quiet_;
  throughput_unit unit_;
  bool live_here_;
  // A copy, so it does not depend on how long the caller keeps its own; default values stand here
  // until session_started.
  session_info info_;
};

}  // namespace

std::unique_ptr<output> make_human_output(std::FILE *stream, terminal_style style, bool quiet,
                                          throughput_unit unit, bool live_here) {
  return std::make_unique<human_output>(stream, style, quiet, unit, live_here);
}

}  // namespace tarvik::cli
