#include "machine_outputs.h"
#include "output_sink.h"
#include "run_json.h"

namespace tarvik::cli {
namespace {

// One document for the whole command, so that any JSON reader takes the output as it
// is: the run itself for a single run, or {"runs": [...], "summary": {...}} for several
// (the summary when every run passed). Indented for people who look at it.
class json_output final : public output {
 public:
  explicit json_output(std::FILE *stream) : stream_(stream) {}

  void session_started(const session_info &info) override { info_ = info; }

  void session_finished(const std::vector<run_result> &runs) override {
    json_document doc = new_json_document();
    yyjson_mut_val *root = nullptr;
    if (info_.runs < 2 && runs.size() == 1) {
      root = run_object(doc.get(), info_, runs.front(), true);
    } else {
      root = yyjson_mut_obj(doc.get());
      yyjson_mut_val *list = yyjson_mut_arr(doc.get());
      for (const run_result &run : runs)
        yyjson_mut_arr_append(list, run_object(doc.get(), info_, run, true));
      set_member(doc.get(), root, "runs", list);
      if (!runs.empty() && runs.back().status == run_status::ok)
        set_member(doc.get(), root, "summary", summary_object(doc.get(), runs));
    }
    std::string text = write_json(doc.get(), root, true);
    write_output(stream_, text + "\n");
  }

 private:
  std::FILE *stream_;
  session_info info_;
};

}  // namespace

std::unique_ptr<output> make_json_output(std::FILE *stream) {
  return std::make_unique<json_output>(stream);
}

}  // namespace tarvik::cli
