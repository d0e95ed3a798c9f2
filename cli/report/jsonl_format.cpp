#include "report/machine_formats.h"
#include "report/run_json.h"
#include "report/stdout_writes.h"

namespace tarvik::cli {
namespace {

// One compact object per line, flushed at once, for programs that follow a run live.
// Every object has a "type": "start", "progress", "latency", "test", "result" or
// "summary".
class jsonl_output final : public output {
 public:
  explicit jsonl_output(std::FILE *stream) : stream_(stream) {}

  void session_started(const session_info &info) override { info_ = info; }

  void run_started(int run) override {
    json_document doc = new_json_document();
    yyjson_mut_val *obj = yyjson_mut_obj(doc.get());
    set_member(doc.get(), obj, "schema_version", yyjson_mut_int(doc.get(), JSON_SCHEMA_VERSION));
    set_member(doc.get(), obj, "run", yyjson_mut_int(doc.get(), run));
    set_member(doc.get(), obj, "run_count", yyjson_mut_int(doc.get(), info_.runs));
    // The server as in the result objects.
    const std::string server = info_.server_member();
    set_member(doc.get(), obj, "server",
               yyjson_mut_strncpy(doc.get(), server.data(), server.size()));
    set_member(doc.get(), obj, "host",
               yyjson_mut_strncpy(doc.get(), info_.host.data(), info_.host.size()));
    set_member(doc.get(), obj, "address",
               yyjson_mut_strncpy(doc.get(), info_.test_host().data(), info_.test_host().size()));
    set_member(doc.get(), obj, "port", yyjson_mut_int(doc.get(), info_.port));
    print(doc.get(), "start", obj);
  }

  void test_progress(int run, test_kind kind, const tick &report) override {
    json_document doc = new_json_document();
    print(doc.get(), "progress", progress_object(doc.get(), run, kind, report));
  }

  // Each probe as it comes, so that a program that follows the run sees the latency
  // climb while the stream runs.
  void latency_sample(int run, const char *phase, const probe_sample &sample) override {
    json_document doc = new_json_document();
    yyjson_mut_val *obj = yyjson_mut_obj(doc.get());
    set_member(doc.get(), obj, "run", yyjson_mut_int(doc.get(), run));
    set_member(doc.get(), obj, "phase", yyjson_mut_str(doc.get(), phase));
    print(doc.get(), "latency", probe_sample_fields(doc.get(), obj, sample));
  }

  void test_finished(int run, test_kind kind, const test_outcome &outcome) override {
    json_document doc = new_json_document();
    print(doc.get(), "test", test_object(doc.get(), run, kind, outcome));
  }

  void run_finished(const run_result &run) override {
    json_document doc = new_json_document();
    print(doc.get(), "result", run_object(doc.get(), info_, run, false));
  }

  // With several runs: the spread of the runs that passed, and the session's status.
  void session_finished(const std::vector<run_result> &runs) override {
    if (info_.runs < 2 || runs.empty()) return;
    json_document doc = new_json_document();
    yyjson_mut_val *obj = summary_object(doc.get(), passed_runs(runs));
    set_member(doc.get(), obj, "status", yyjson_mut_str(doc.get(), session_status_word(runs)));
    set_member(doc.get(), obj, "run_count", yyjson_mut_int(doc.get(), info_.runs));
    print(doc.get(), "summary", obj);
  }

 private:
  // The type goes first, so that a reader can tell the kind of a line at a glance.
  void print(yyjson_mut_doc *doc, const char *type, yyjson_mut_val *obj) {
    yyjson_mut_obj_insert(obj, yyjson_mut_str(doc, "type"), yyjson_mut_str(doc, type), 0);
    std::string line = write_json(doc, obj, false);
    std::fprintf(stream_, "%s\n", line.c_str());
    flush_output(stream_);
  }

  std::FILE *stream_;
  session_info info_;
};

}  // namespace

std::unique_ptr<output> make_jsonl_output(std::FILE *stream) {
  return std::make_unique<jsonl_output>(stream);
}

}  // namespace tarvik::cli
