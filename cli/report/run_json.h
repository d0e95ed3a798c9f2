// The JSON that the machine formats print, built with yyjson: a run is the library's
// snapshot, parsed, with what the command adds (status, timestamps, the per-tick
// series); progress reports, test results and the summary of several runs are objects
// of their own.
#ifndef TARVIK_CLI_REPORT_RUN_JSON_H
#define TARVIK_CLI_REPORT_RUN_JSON_H

#include <yyjson.h>

#include <memory>
#include <string>
#include <vector>

#include "record/run_record.h"
#include "yyjson_owner.h"

namespace tarvik::cli {

using json_document = yyjson_mut_doc_owner;

// A new empty document; throws std::bad_alloc when there is no memory for it.
json_document new_json_document();

// Adds key with val to obj, or replaces the value in place when the key is there.
void set_member(yyjson_mut_doc *doc, yyjson_mut_val *obj, const char *key, yyjson_mut_val *val);

// The kind of failure of a run that did not pass, as its JSON record says it: the one
// its failure named, else the one its status implies, else "other".
error_kind kind_of(const run_result &run);

// "ok", "error" or "cancelled".
const char *status_word(run_status status);

// The run: the snapshot's members first, in the library's order, then the command's.
// Figures of tests that did not run or did not pass are null: the snapshot keeps the
// value of an earlier run for them.
yyjson_mut_val *run_object(yyjson_mut_doc *doc, const session_info &info, const run_result &run,
                           bool with_series);

// The version of the shape of the JSON documents and lines; it grows when a key changes
// its meaning or goes away.
inline constexpr int JSON_SCHEMA_VERSION = 2;

// "ok" when every run passed, else "cancelled", "error" or "incomplete", in that order.
const char *session_status_word(const std::vector<run_result> &runs);

// The runs that passed.
std::vector<run_result> passed_runs(const std::vector<run_result> &runs);

// The document of the json format, one shape for any number of runs: schema_version,
// the figures (the run's, or with several runs the medians of the runs that passed),
// the status, and "runs" with every run. With one run the top level is that run.
yyjson_mut_val *session_document(yyjson_mut_doc *doc, const session_info &info,
                                 const std::vector<run_result> &runs);

// {"runs":N,"ping_ms":{"median":..,"min":..,"max":..},...} over the runs given.
yyjson_mut_val *summary_object(yyjson_mut_doc *doc, const std::vector<run_result> &runs);

// One progress report: {"run":1,"test":"download","elapsed_ms":..,"percent":..,"mbps":..}.
yyjson_mut_val *progress_object(yyjson_mut_doc *doc, int run, test_kind kind, const tick &report);

// Adds a probe's fields to obj: elapsed_ms, ok, then connect_ms and reply_ms, or error.
// Returns obj.
yyjson_mut_val *probe_sample_fields(yyjson_mut_doc *doc, yyjson_mut_val *obj,
                                    const probe_sample &sample);

// One test's result: its figures when it passed, the message when it did not.
yyjson_mut_val *test_object(yyjson_mut_doc *doc, int run, test_kind kind,
                            const test_outcome &outcome);

// The text of root: indented by two spaces, or compact on one line. No final newline.
std::string write_json(yyjson_mut_doc *doc, yyjson_mut_val *root, bool pretty);

}  // namespace tarvik::cli

#endif
