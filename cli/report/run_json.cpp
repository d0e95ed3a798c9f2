#include "report/run_json.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "figures/loaded_latency.h"
#include "figures/stats.h"
#include "record/text_format.h"

namespace tarvik::cli {
namespace {

// Non-finite numbers have no JSON form, and yyjson refuses to write a document that
// holds one; they become null.
yyjson_mut_val *number(yyjson_mut_doc *doc, double value) {
  return std::isfinite(value) ? yyjson_mut_real(doc, value) : yyjson_mut_null(doc);
}

// Copies the bytes into the document, so temporaries such as the result of iso_time() can be
// passed. yyjson_mut_str(), used for fixed words, keeps just the pointer, and its text must live
// as long as the document.
yyjson_mut_val *text(yyjson_mut_doc *doc, const std::string &value) {
  return yyjson_mut_strncpy(doc, value.data(), value.size());
}

// The snapshot as a mutable object of doc, or an empty object when it is not one.
yyjson_mut_val *snapshot_object(yyjson_mut_doc *doc, const std::string &snapshot) {
  yyjson_doc_owner parsed(yyjson_read(snapshot.data(), snapshot.size(), 0));
  yyjson_val *root = parsed ? yyjson_doc_get_root(parsed.get()) : nullptr;
  if (yyjson_is_obj(root)) {
    if (yyjson_mut_val *copy = yyjson_val_mut_copy(doc, root)) return copy;
  }
  return yyjson_mut_obj(doc);
}

// A test that did not run has no key in the series, while one that ran without a report has an
// empty array. Ping points carry time and percent but no value.
void add_series(yyjson_mut_doc *doc, yyjson_mut_val *obj, const session_info &info,
                const run_result &run) {
  yyjson_mut_val *series = yyjson_mut_obj(doc);
  for (test_kind kind : info.tests) {
    const test_outcome &outcome = run.of(kind);
    if (!outcome.ran) continue;
    yyjson_mut_val *list = yyjson_mut_arr(doc);
    for (const tick &report : outcome.ticks) {
      yyjson_mut_val *point = yyjson_mut_obj(doc);
      set_member(doc, point, "elapsed_ms", number(doc, report.elapsed_ms));
      set_member(doc, point, "percent", yyjson_mut_int(doc, report.percent));
      if (is_throughput(kind)) set_member(doc, point, "mbps", number(doc, report.value));
      yyjson_mut_arr_append(list, point);
    }
    set_member(doc, series, test_name(kind), list);
  }
  set_member(doc, obj, "series", series);
}

// The servers that the command chose from, with the latency of each brief probe.
yyjson_mut_val *candidates_array(yyjson_mut_doc *doc, const session_info &info) {
  yyjson_mut_val *list = yyjson_mut_arr(doc);
  for (const server_candidate &c : info.candidates) {
    yyjson_mut_val *item = yyjson_mut_obj(doc);
    set_member(doc, item, "server", text(doc, c.label));
    set_member(doc, item, "address",
               c.address.empty() ? yyjson_mut_null(doc) : text(doc, c.address));
    set_member(doc, item, "ping_ms", c.ping_ms ? number(doc, *c.ping_ms) : yyjson_mut_null(doc));
    if (!c.error.empty()) set_member(doc, item, "error", text(doc, c.error));
    if (c.fault != error_kind::none)
      set_member(doc, item, "error_kind", yyjson_mut_str(doc, error_kind_word(c.fault)));
    set_member(doc, item, "chosen", yyjson_mut_bool(doc, c.chosen));
    yyjson_mut_arr_append(list, item);
  }
  return list;
}

// Null stands both for a missing value and, through number(), for one that is not finite.
yyjson_mut_val *optional_number(yyjson_mut_doc *doc, std::optional<double> value) {
  return value ? number(doc, *value) : yyjson_mut_null(doc);
}

void add_counts(yyjson_mut_doc *doc, yyjson_mut_val *obj, const probe_counts &counts) {
  set_member(doc, obj, "probes", yyjson_mut_int(doc, counts.made));
  set_member(doc, obj, "failed_probes", yyjson_mut_int(doc, counts.failed));
}

// {"idle":{...},"download":{...},"upload":{...},"grade":..}: the directions that ran.
yyjson_mut_val *loaded_latency_object(yyjson_mut_doc *doc, const session_info &info,
                                      const run_result &run) {
  yyjson_mut_val *obj = yyjson_mut_obj(doc);
  std::optional<double> idle = idle_round_trip(run.idle_probes);
  yyjson_mut_val *idle_obj = yyjson_mut_obj(doc);
  set_member(doc, idle_obj, "rtt_ms", optional_number(doc, idle));
  set_member(doc, idle_obj, "connect_median_ms",
             optional_number(doc, setup_median(run.idle_probes)));
  set_member(doc, idle_obj, "setup_apart",
             yyjson_mut_bool(doc, idle_setup_apart(run.idle_probes).has_value()));
  add_counts(doc, idle_obj, count_probes(run.idle_probes));
  set_member(doc, obj, "idle", idle_obj);
  for (test_kind kind : info.tests) {
    const test_outcome &outcome = run.of(kind);
    if (!is_throughput(kind) || !outcome.ran) continue;
    loaded_figures f = loaded_figures_of(outcome.probes, idle);
    yyjson_mut_val *item = yyjson_mut_obj(doc);
    set_member(doc, item, "median_ms", optional_number(doc, f.median_ms));
    set_member(doc, item, "p90_ms", optional_number(doc, f.p90_ms));
    set_member(doc, item, "increase_ms", optional_number(doc, f.increase_ms));
    set_member(doc, item, "rpm", optional_number(doc, f.rpm));
    const char *grade = outcome.cancelled ? nullptr : f.grade;
    set_member(doc, item, "grade", grade ? yyjson_mut_str(doc, grade) : yyjson_mut_null(doc));
    set_member(doc, item, "connect_median_ms", optional_number(doc, f.connect_median_ms));
    add_counts(doc, item, f.counts);
    yyjson_mut_val *ramp = yyjson_mut_obj(doc);
    set_member(doc, ramp, "median_ms", optional_number(doc, f.ramp_median_ms));
    add_counts(doc, ramp, f.ramp_counts);
    set_member(doc, item, "ramp", ramp);
    set_member(doc, obj, test_name(kind), item);
  }
  const char *grade = worst_grade(run);
  set_member(doc, obj, "grade", grade ? yyjson_mut_str(doc, grade) : yyjson_mut_null(doc));
  return obj;
}

// [{"after":..,"waited_ms":..,"emptied":..,"probes":..,"failed_probes":..}]: the waits
// for the line to empty after the run's throughput tests.
yyjson_mut_val *line_waits_array(yyjson_mut_doc *doc, const run_result &run) {
  yyjson_mut_val *list = yyjson_mut_arr(doc);
  for (const line_wait &wait : run.line_waits) {
    yyjson_mut_val *item = yyjson_mut_obj(doc);
    set_member(doc, item, "after", yyjson_mut_str(doc, test_name(wait.after)));
    set_member(doc, item, "waited_ms", number(doc, wait.waited_ms));
    set_member(doc, item, "emptied", yyjson_mut_bool(doc, wait.emptied));
    add_counts(doc, item, count_probes(wait.probes));
    yyjson_mut_arr_append(list, item);
  }
  return list;
}

void add_latency_series(yyjson_mut_doc *doc, yyjson_mut_val *obj, const session_info &info,
                        const run_result &run) {
  yyjson_mut_val *series = yyjson_mut_obj(doc);
  // Writes one phase as an array of samples under its name. The idle phase is written even when it
  // has no samples, as an empty array; a throughput test has to have run.
  auto add = [&](const char *phase, const std::vector<probe_sample> &samples) {
    yyjson_mut_val *list = yyjson_mut_arr(doc);
    for (const probe_sample &sample : samples) {
      yyjson_mut_val *point = probe_sample_fields(doc, yyjson_mut_obj(doc), sample);
      yyjson_mut_arr_append(list, point);
    }
    set_member(doc, series, phase, list);
  };
  add("idle", run.idle_probes);
  for (test_kind kind : info.tests) {
    if (is_throughput(kind) && run.of(kind).ran) add(test_name(kind), run.of(kind).probes);
  }
  set_member(doc, obj, "latency_series", series);
}

// The session's members, the same in a run's object and in the document of several.
void add_session_fields(yyjson_mut_doc *doc, yyjson_mut_val *obj, const session_info &info) {
  set_member(doc, obj, "host", text(doc, info.host));
  set_member(doc, obj, "address", text(doc, info.test_host()));
  set_member(doc, obj, "port", yyjson_mut_int(doc, info.port));
  set_member(doc, obj, "local", yyjson_mut_bool(doc, info.local));
  yyjson_mut_val *tests = yyjson_mut_arr(doc);
  for (test_kind kind : info.tests)
    yyjson_mut_arr_append(tests, yyjson_mut_str(doc, test_name(kind)));
  set_member(doc, obj, "tests", tests);
  set_member(doc, obj, "ping_count", yyjson_mut_int(doc, info.ping_count));
  // The key is left out when there was no list of candidates to choose from.
  if (!info.candidates.empty()) set_member(doc, obj, "candidates", candidates_array(doc, info));
}

}  // namespace

// A fault recorded on the run wins; otherwise the kind is derived from the status, so an
// incomplete run without a fault gives cut_short. A failed run without one gives other. So does a
// passed run, which is why callers here ask after checking the status.
error_kind kind_of(const run_result &run) {
  if (run.fault != error_kind::none) return run.fault;
  switch (run.status) {
    case run_status::cancelled:
      return error_kind::cancelled;
    case run_status::incomplete:
      return error_kind::cut_short;
    case run_status::ok:
    case run_status::failed:
      break;
  }
  return error_kind::other;
}

yyjson_mut_val *probe_sample_fields(yyjson_mut_doc *doc, yyjson_mut_val *obj,
                                    const probe_sample &sample) {
  set_member(doc, obj, "elapsed_ms", number(doc, sample.elapsed_ms));
  set_member(doc, obj, "ok", yyjson_mut_bool(doc, sample.ok));
  if (sample.ramp) set_member(doc, obj, "ramp", yyjson_mut_bool(doc, true));
  if (sample.late) set_member(doc, obj, "late", yyjson_mut_bool(doc, true));
  if (sample.ok) {
    set_member(doc, obj, "connect_ms", number(doc, sample.connect_ms));
    set_member(doc, obj, "reply_ms", number(doc, sample.reply_ms));
  } else {
    set_member(doc, obj, "error", text(doc, sample.error));
  }
  return obj;
}

// The null argument selects yyjson's default allocator. A document that could not be made throws
// here, so callers need not test for null.
json_document new_json_document() {
  json_document doc(yyjson_mut_doc_new(nullptr));
  if (!doc) throw std::bad_alloc();
  return doc;
}

// Sets a key whether or not the object has it already. This matters for objects that start from a
// snapshot: a plain add would leave the same key in them twice. A replaced member keeps its place,
// a new one goes to the end. A null value, as yyjson returns when memory runs out, leaves the
// object unchanged. The key is stored by pointer and must outlive the document.
void set_member(yyjson_mut_doc *doc, yyjson_mut_val *obj, const char *key, yyjson_mut_val *val) {
  if (obj == nullptr || val == nullptr) return;
  yyjson_mut_val *key_val = yyjson_mut_str(doc, key);
  if (yyjson_mut_obj_replace(obj, key_val, val)) return;
  yyjson_mut_obj_add(obj, key_val, val);
}

// A failed run is spelled "error" in the output, and so is a value outside the enum.
const char *status_word(run_status status) {
  switch (status) {
    case run_status::ok:
      return "ok";
    case run_status::incomplete:
      return "incomplete";
    case run_status::failed:
      return "error";
    case run_status::cancelled:
      return "cancelled";
  }
  return "error";
}

yyjson_mut_val *run_object(yyjson_mut_doc *doc, const session_info &info, const run_result &run,
                           bool with_series) {
  yyjson_mut_val *obj = snapshot_object(doc, run.snapshot);
  // The server as the user named it; the tests ran against "address".
  set_member(doc, obj, "server", text(doc, info.server_member()));
  for (figure f : ALL_FIGURES) {
    std::optional<double> value = figure_value(run, f);
    set_member(doc, obj, figure_key(f), value ? number(doc, *value) : yyjson_mut_null(doc));
  }
  // The length asked for, also when the run ended before a throughput test could store
  // it in the snapshot; 0 when no throughput test was asked for, as in the library.
  bool throughput = info.selected(test_kind::download) || info.selected(test_kind::upload);
  set_member(doc, obj, "duration_ms", yyjson_mut_int(doc, throughput ? info.duration_ms : 0));
  // A run that did not pass ends in "error", as the library's own full run does; the
  // snapshot may still show an earlier phase when the run stopped before a test began.
  if (run.status != run_status::ok || !yyjson_mut_obj_get(obj, "phase")) {
    set_member(doc, obj, "phase",
               yyjson_mut_str(doc, run.status == run_status::ok ? "complete" : "error"));
  }

  set_member(doc, obj, "status", yyjson_mut_str(doc, status_word(run.status)));
  if (run.status != run_status::ok) {
    set_member(doc, obj, "error", text(doc, run.error));
    set_member(doc, obj, "error_kind", yyjson_mut_str(doc, error_kind_word(kind_of(run))));
    if (!run.cause.empty()) set_member(doc, obj, "cause", text(doc, run.cause));
    if (run.failed_test)
      set_member(doc, obj, "failed_test", yyjson_mut_str(doc, test_name(*run.failed_test)));
  }
  set_member(doc, obj, "run", yyjson_mut_int(doc, run.index));
  set_member(doc, obj, "run_count", yyjson_mut_int(doc, info.runs));
  add_session_fields(doc, obj, info);
  set_member(doc, obj, "started", text(doc, iso_time(run.started)));
  set_member(doc, obj, "finished", text(doc, iso_time(run.finished)));
  double elapsed = std::chrono::duration<double, std::milli>(run.finished - run.started).count();
  set_member(doc, obj, "elapsed_ms", number(doc, elapsed));
  // How long each stream that ended early ran, so that its figure is read for what it is.
  yyjson_mut_val *cut = yyjson_mut_obj(doc);
  for (test_kind kind : info.tests) {
    if (run.of(kind).cut_short)
      set_member(doc, cut, test_name(kind), number(doc, run.of(kind).elapsed_ms));
  }
  if (yyjson_mut_obj_size(cut) > 0) set_member(doc, obj, "cut_short_ms", cut);
  // What a passed test remarks on its figure.
  yyjson_mut_val *notes = yyjson_mut_obj(doc);
  for (test_kind kind : info.tests) {
    if (!run.of(kind).note.empty())
      set_member(doc, notes, test_name(kind), text(doc, run.of(kind).note));
  }
  if (yyjson_mut_obj_size(notes) > 0) set_member(doc, obj, "notes", notes);
  // How long each test that an interrupt stopped ran, when it kept a figure.
  yyjson_mut_val *stopped = yyjson_mut_obj(doc);
  for (test_kind kind : info.tests) {
    if (run.of(kind).cancelled && run.of(kind).ok)
      set_member(doc, stopped, test_name(kind), number(doc, run.of(kind).elapsed_ms));
  }
  if (yyjson_mut_obj_size(stopped) > 0) set_member(doc, obj, "cancelled_ms", stopped);
  if (run.loaded_latency)
    set_member(doc, obj, "loaded_latency", loaded_latency_object(doc, info, run));
  set_member(doc, obj, "line_waits", line_waits_array(doc, run));
  if (with_series) add_series(doc, obj, info, run);
  if (with_series && run.loaded_latency) add_latency_series(doc, obj, info, run);
  return obj;
}

// Counts and summarises exactly the runs it is given, so the caller does the filtering. A figure
// without a spread has no entry here, unlike the null it gets at the top level of the document.
yyjson_mut_val *summary_object(yyjson_mut_doc *doc, const std::vector<run_result> &runs) {
  yyjson_mut_val *obj = yyjson_mut_obj(doc);
  set_member(doc, obj, "runs", yyjson_mut_int(doc, static_cast<std::int64_t>(runs.size())));
  for (figure f : ALL_FIGURES) {
    std::optional<spread> s = figure_spread(runs, f);
    if (!s) continue;
    yyjson_mut_val *item = yyjson_mut_obj(doc);
    set_member(doc, item, "median", number(doc, s->median));
    set_member(doc, item, "min", number(doc, s->min));
    set_member(doc, item, "max", number(doc, s->max));
    set_member(doc, obj, figure_key(f), item);
  }
  return obj;
}

// Cancelled outranks failed, and failed outranks incomplete, whatever the order of the runs:
// incomplete, failed, ok gives "error", and one cancelled run anywhere gives "cancelled". An empty
// list gives "ok".
const char *session_status_word(const std::vector<run_result> &runs) {
  bool failed = false;
  bool incomplete = false;
  for (const run_result &run : runs) {
    if (run.status == run_status::cancelled) return "cancelled";
    failed = failed || run.status == run_status::failed;
    incomplete = incomplete || run.status == run_status::incomplete;
  }
  return failed ? "error" : incomplete ? "incomplete" : "ok";
}

// Keeps the order of the runs and copies each one whole, with its ticks and probes.
std::vector<run_result> passed_runs(const std::vector<run_result> &runs) {
  std::vector<run_result> passed;
  for (const run_result &run : runs) {
    if (run.status == run_status::ok) passed.push_back(run);
  }
  return passed;
}

// Has two shapes. One run asked for and made puts that run's members at the top level; anything
// else, also a session of several that stopped after its first run, gets medians, counts and a
// summary. Both then receive the schema version and the list of runs.
yyjson_mut_val *session_document(yyjson_mut_doc *doc, const session_info &info,
                                 const std::vector<run_result> &runs) {
  yyjson_mut_val *list = yyjson_mut_arr(doc);
  for (const run_result &run : runs) yyjson_mut_arr_append(list, run_object(doc, info, run, true));
  yyjson_mut_val *root = nullptr;
  if (info.runs < 2 && runs.size() == 1) {
    // The run is built a second time on purpose. A yyjson value can sit in one container at a
    // time, and the root is about to hold the list with the first copy, so sharing it would make
    // the object contain itself.
    root = run_object(doc, info, runs.front(), true);
  } else {
    root = yyjson_mut_obj(doc);
    set_member(doc, root, "server", text(doc, info.server_member()));
    std::vector<run_result> passed = passed_runs(runs);
    for (figure f : ALL_FIGURES) {
      std::optional<spread> s = figure_spread(passed, f);
      // The top-level figure is the median of the passed runs: 90, 100 and 140 give 100, and a
      // failed run beside them changes nothing. With no spread to take it from, it is null.
      set_member(doc, root, figure_key(f), s ? number(doc, s->median) : yyjson_mut_null(doc));
    }
    bool throughput = info.selected(test_kind::download) || info.selected(test_kind::upload);
    set_member(doc, root, "duration_ms", yyjson_mut_int(doc, throughput ? info.duration_ms : 0));
    set_member(doc, root, "status", yyjson_mut_str(doc, session_status_word(runs)));
    // The first run that did not pass names the session's problem.
    for (const run_result &run : runs) {
      if (run.status == run_status::ok) continue;
      set_member(doc, root, "error", text(doc, run.error));
      set_member(doc, root, "error_kind", yyjson_mut_str(doc, error_kind_word(kind_of(run))));
      set_member(doc, root, "failed_run", yyjson_mut_int(doc, run.index));
      // Stops at the first such run, so error, error_kind and failed_run describe the same one.
      break;
    }
    set_member(doc, root, "run_count", yyjson_mut_int(doc, info.runs));
    set_member(doc, root, "passed_runs",
               yyjson_mut_int(doc, static_cast<std::int64_t>(passed.size())));
    add_session_fields(doc, root, info);
    if (!runs.empty()) {
      // Takes the session's span from the first and last entries, which relies on the runs being
      // in the order they were made.
      set_member(doc, root, "started", text(doc, iso_time(runs.front().started)));
      set_member(doc, root, "finished", text(doc, iso_time(runs.back().finished)));
    }
    set_member(doc, root, "summary", summary_object(doc, passed));
  }
  // Inserted at index 0 so that a reader meets the version before anything else; set_member()
  // would put it at the end.
  yyjson_mut_obj_insert(root, yyjson_mut_str(doc, "schema_version"),
                        yyjson_mut_int(doc, JSON_SCHEMA_VERSION), 0);
  set_member(doc, root, "runs", list);
  return root;
}

// Throughput reports carry the rate reached; a ping report has no value member.
yyjson_mut_val *progress_object(yyjson_mut_doc *doc, int run, test_kind kind, const tick &report) {
  yyjson_mut_val *obj = yyjson_mut_obj(doc);
  set_member(doc, obj, "run", yyjson_mut_int(doc, run));
  set_member(doc, obj, "test", yyjson_mut_str(doc, test_name(kind)));
  set_member(doc, obj, "elapsed_ms", number(doc, report.elapsed_ms));
  set_member(doc, obj, "percent", yyjson_mut_int(doc, report.percent));
  if (is_throughput(kind)) set_member(doc, obj, "mbps", number(doc, report.value));
  return obj;
}

yyjson_mut_val *test_object(yyjson_mut_doc *doc, int run, test_kind kind,
                            const test_outcome &outcome) {
  yyjson_mut_val *obj = yyjson_mut_obj(doc);
  set_member(doc, obj, "run", yyjson_mut_int(doc, run));
  set_member(doc, obj, "test", yyjson_mut_str(doc, test_name(kind)));
  const char *status = outcome.cancelled   ? "cancelled"
                       : outcome.cut_short ? "cut_short"
                       : outcome.ok        ? "ok"
                                           : "error";
  set_member(doc, obj, "status", yyjson_mut_str(doc, status));
  if (outcome.ok) {
    if (kind == test_kind::ping) {
      set_member(doc, obj, "ping_ms", number(doc, outcome.value));
      set_member(doc, obj, "jitter_ms", number(doc, outcome.jitter_ms));
    } else {
      set_member(doc, obj, kind == test_kind::download ? "download_mbps" : "upload_mbps",
                 number(doc, outcome.value));
    }
  }
  if (!outcome.ok || outcome.cut_short || outcome.cancelled) {
    set_member(doc, obj, "error", text(doc, outcome.error));
    error_kind fault = outcome.fault == error_kind::none ? error_kind::other : outcome.fault;
    set_member(doc, obj, "error_kind", yyjson_mut_str(doc, error_kind_word(fault)));
  }
  if (!outcome.cause.empty()) set_member(doc, obj, "cause", text(doc, outcome.cause));
  if (!outcome.note.empty()) set_member(doc, obj, "note", text(doc, outcome.note));
  set_member(doc, obj, "elapsed_ms", number(doc, outcome.elapsed_ms));
  return obj;
}

// Makes root the document's root and returns the text, indented by two spaces when pretty is set
// and compact otherwise. A null result from the writer is thrown as bad_alloc, whatever its
// reason.
std::string write_json(yyjson_mut_doc *doc, yyjson_mut_val *root, bool pretty) {
  yyjson_mut_doc_set_root(doc, root);
  std::size_t length = 0;
  // Every text in the document is checked ASCII or comes from the library, so invalid
  // UTF-8 cannot occur; were it to, the output is still written rather than lost.
  yyjson_write_flag flags = YYJSON_WRITE_ALLOW_INVALID_UNICODE;
  if (pretty) flags |= YYJSON_WRITE_PRETTY_TWO_SPACES;
  char *written = yyjson_mut_write(doc, flags, &length);
  if (written == nullptr) throw std::bad_alloc();
  // The length comes from the writer and leaves out the closing null byte. The buffer is from the
  // default allocator, hence std::free().
  std::string result(written, length);
  std::free(written);
  return result;
}

}  // namespace tarvik::cli
