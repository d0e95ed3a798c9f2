#include "report/machine_formats.h"
#include "report/run_json.h"
#include "report/stdout_writes.h"

namespace tarvik::cli {
namespace {

// One document for the whole command, so that any JSON reader takes the output as it
// is, in one shape for any number of runs (see session_document). Indented for people
// who look at it.
class json_output final : public output {
 public:
  explicit json_output(std::FILE *stream) : stream_(stream) {}

  void session_started(const session_info &info) override { info_ = info; }

  void session_finished(const std::vector<run_result> &runs) override {
    json_document doc = new_json_document();
    yyjson_mut_val *root = session_document(doc.get(), info_, runs);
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
