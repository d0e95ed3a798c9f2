#include "run_row.h"

#include <tarvik.h>

#include <chrono>

#include "figures/loaded_latency.h"
#include "figures/stats.h"
#include "record/text_format.h"
#include "report/run_json.h"

namespace tarvik::cli {
namespace {

std::optional<std::string> unless_empty(const std::string &text) {
  if (text.empty()) return std::nullopt;
  return text;
}

void add_test_figures(history_row &row, const run_result &run) {
  row[history_figure::ping_ms] = figure_value(run, figure::ping_ms);
  row[history_figure::jitter_ms] = figure_value(run, figure::jitter_ms);
  row[history_figure::download_mbps] = figure_value(run, figure::download_mbps);
  row[history_figure::upload_mbps] = figure_value(run, figure::upload_mbps);
}

// A run without loaded latency leaves the row untouched here, grade included. Otherwise one idle
// round trip is worked out and handed to both directions, so both are figured against the same
// base.
void add_loaded_figures(history_row &row, const run_result &run) {
  if (!run.loaded_latency) return;
  std::optional<double> idle = idle_round_trip(run.idle_probes);
  row[history_figure::idle_rtt_ms] = idle;
  loaded_figures down = loaded_figures_of(run.of(test_kind::download).probes, idle);
  loaded_figures up = loaded_figures_of(run.of(test_kind::upload).probes, idle);
  row[history_figure::download_loaded_ms] = down.median_ms;
  row[history_figure::download_loaded_p90_ms] = down.p90_ms;
  row[history_figure::upload_loaded_ms] = up.median_ms;
  row[history_figure::upload_loaded_p90_ms] = up.p90_ms;
  if (const char *grade = worst_grade(run)) row.grade = grade;
}

}  // namespace

std::optional<std::string> run_error_kind(const run_result &run) {
  if (run.status == run_status::ok) return std::nullopt;
  return error_kind_word(kind_of(run));
}

history_row run_row(const session_info &info, const run_result &run) {
  history_row row;
  row.time = iso_time(run.started);
  // Counting in double keeps the fraction of a second: a start 1500 ms after the epoch becomes
  // 1.5.
  row.unix_time = std::chrono::duration<double>(run.started.time_since_epoch()).count();
  row.finished = iso_time(run.finished);
  row.server = info.server_label();
  row.host = info.host;
  row.port = info.port;
  row.address = info.test_host();
  row.local = info.local;
  row.run = run.index;
  row.runs = info.runs;
  row.status = status_word(run.status);
  // The failure texts are copied only for a run that did not pass, and an empty text becomes
  // nullopt rather than "".
  if (run.status != run_status::ok) {
    row.error = unless_empty(run.error);
    row.cause = unless_empty(run.cause);
    if (run.failed_test) row.failed_test = test_name(*run.failed_test);
  }
  row.error_kind = run_error_kind(run);
  add_test_figures(row, run);
  add_loaded_figures(row, run);
  row.version = TARVIK_VERSION_STRING;
  // doc owns the values that run_object builds, so it has to live until write_json has returned
  // the text.
  json_document doc = new_json_document();
  row.record = write_json(doc.get(), run_object(doc.get(), info, run, false), false);
  return row;
}

}  // namespace tarvik::cli
