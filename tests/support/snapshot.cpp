#include "snapshot.h"

#include <yyjson.h>

#include <memory>

#include "tarvik.h"

namespace tarvik_test {

namespace {

struct document_free {
  void operator()(yyjson_doc *doc) const { yyjson_doc_free(doc); }
};

double real_member(yyjson_val *object, const char *key, bool *all_reals) {
  yyjson_val *value = yyjson_obj_get(object, key);
  if (!yyjson_is_real(value)) *all_reals = false;
  return yyjson_is_num(value) ? yyjson_get_num(value) : -1.0;
}

}  // namespace

snapshot parse_snapshot(const std::string &text) {
  snapshot parsed;
  std::unique_ptr<yyjson_doc, document_free> doc(yyjson_read(text.data(), text.size(), 0));
  if (!doc) return parsed;
  yyjson_val *root = yyjson_doc_get_root(doc.get());
  if (!yyjson_is_obj(root)) return parsed;
  parsed.valid = true;
  yyjson_val *key = nullptr;
  yyjson_obj_iter iter = yyjson_obj_iter_with(root);
  while ((key = yyjson_obj_iter_next(&iter)) != nullptr) parsed.keys.emplace_back(yyjson_get_str(key));

  bool types_right = true;
  if (const char *server = yyjson_get_str(yyjson_obj_get(root, "server"))) parsed.server = server;
  parsed.ping_ms = real_member(root, "ping_ms", &types_right);
  parsed.jitter_ms = real_member(root, "jitter_ms", &types_right);
  parsed.download_mbps = real_member(root, "download_mbps", &types_right);
  parsed.upload_mbps = real_member(root, "upload_mbps", &types_right);
  yyjson_val *duration = yyjson_obj_get(root, "duration_ms");
  if (yyjson_is_int(duration)) {
    parsed.duration_ms = yyjson_get_sint(duration);
  } else {
    types_right = false;
  }
  if (const char *phase = yyjson_get_str(yyjson_obj_get(root, "phase"))) parsed.phase = phase;
  parsed.reals_are_reals = types_right;
  return parsed;
}

snapshot current_snapshot() { return parse_snapshot(tarvik_result_json()); }

const std::vector<std::string> &snapshot_keys() {
  static const std::vector<std::string> keys = {"server",      "ping_ms",     "jitter_ms", "download_mbps",
                                                "upload_mbps", "duration_ms", "phase"};
  return keys;
}

}  // namespace tarvik_test
