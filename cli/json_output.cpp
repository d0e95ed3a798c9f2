#include "machine_outputs.h"
#include "run_json.h"

namespace tarvik::cli {
namespace {

// Each run is printed as a document of its own when it ends, indented for people who
// look at it; several runs that all passed are followed by one summary document.
class json_output final : public output {
 public:
  explicit json_output(std::FILE *stream) : stream_(stream) {}

  void session_started(const session_info &info) override { info_ = info; }

  void run_finished(const run_result &run) override {
    json_document doc = new_json_document();
    print(write_json(doc.get(), run_object(doc.get(), info_, run, true), true));
  }

  void session_finished(const std::vector<run_result> &runs) override {
    if (info_.runs < 2 || runs.empty() || runs.back().status != run_status::ok) return;
    json_document doc = new_json_document();
    yyjson_mut_val *root = yyjson_mut_obj(doc.get());
    set_member(doc.get(), root, "summary", summary_object(doc.get(), runs));
    print(write_json(doc.get(), root, true));
  }

 private:
  void print(const std::string &text) {
    std::fprintf(stream_, "%s\n", text.c_str());
    std::fflush(stream_);
  }

  std::FILE *stream_;
  session_info info_;
};

}  // namespace

std::unique_ptr<output> make_json_output(std::FILE *stream) {
  return std::make_unique<json_output>(stream);
}

}  // namespace tarvik::cli
