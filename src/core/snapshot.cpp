// The JSON snapshot: the record written as compact JSON with yyjson.
#include <yyjson.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/library_state.h"
#include "core/results.h"
#include "yyjson_owner.h"

namespace tarvik {

namespace {

struct text_deleter {
  void operator()(char *text) const { std::free(text); }
};

void set_snapshot(const char *text, std::size_t length) {
  if (length > sizeof state.result_json - 1) length = sizeof state.result_json - 1;
  std::memcpy(state.result_json, text, length);
  state.result_json[length] = '\0';
}

}  // namespace

void publish_results() {
  yyjson_mut_doc_owner doc(yyjson_mut_doc_new(nullptr));
  if (!doc) return;  // The snapshot keeps its previous text.

  yyjson_mut_val *root = yyjson_mut_obj(doc.get());
  if (root) yyjson_mut_doc_set_root(doc.get(), root);

  // A member that cannot be allocated is left out; the write below fails without a root.
  if (root) {
    const result_record &r = state.result;
    yyjson_mut_doc *d = doc.get();
    yyjson_mut_obj_add_strcpy(d, root, "server", r.server[0] ? r.server : "none");
    yyjson_mut_obj_add_real(d, root, "ping_ms", r.ping_ms);
    yyjson_mut_obj_add_real(d, root, "jitter_ms", r.jitter_ms);
    yyjson_mut_obj_add_real(d, root, "download_mbps", r.download_mbps);
    yyjson_mut_obj_add_real(d, root, "upload_mbps", r.upload_mbps);
    yyjson_mut_obj_add_sint(d, root, "duration_ms", r.duration_ms);
    yyjson_mut_obj_add_strcpy(d, root, "phase", r.phase);
  }

  // No write flags: compact, and a failure on a non-finite real or invalid UTF-8.
  std::size_t length = 0;
  std::unique_ptr<char, text_deleter> text(
      yyjson_mut_write_opts(doc.get(), YYJSON_WRITE_NOFLAG, nullptr, &length, nullptr));
  if (text) {
    set_snapshot(text.get(), length);
  } else {
    set_snapshot("{}", 2);
  }
}

}  // namespace tarvik
