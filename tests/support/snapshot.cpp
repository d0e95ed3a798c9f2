#include "snapshot.h"

#include <initializer_list>
#include <memory>

#include "yyjson_owner.h"

namespace tarvik_test {

namespace {

// The value of a member that must be a JSON real; names the first one that is not.
double real_member(yyjson_val *object, const char *key, std::string *problem) {
  yyjson_val *value = yyjson_obj_get(object, key);
  if (!yyjson_is_real(value) && problem->empty()) *problem = std::string(key) + " is not a real";
  // An integer still gives its value: "ping_ms": 5 returns 5.0 and sets the problem. A missing key
  // is a null pointer, which the yyjson type checks answer with false, and gives -1.0.
  return yyjson_is_num(value) ? yyjson_get_num(value) : -1.0;
}

bool all_real(yyjson_val *object, std::initializer_list<const char *> keys) {
  for (const char *key : keys) {
    if (!yyjson_is_real(yyjson_obj_get(object, key))) return false;
  }
  return true;
}

}  // namespace

snapshot parse_snapshot(const std::string &text) {
  snapshot parsed;
  tarvik::yyjson_doc_owner doc(yyjson_read(text.data(), text.size(), 0));
  if (!doc) {
    parsed.problem = "not JSON";
    return parsed;
  }
  yyjson_val *root = yyjson_doc_get_root(doc.get());
  if (!yyjson_is_obj(root)) {
    parsed.problem = "not an object";
    return parsed;
  }
  parsed.valid = true;
  yyjson_val *key = nullptr;
  yyjson_obj_iter iter = yyjson_obj_iter_with(root);
  while ((key = yyjson_obj_iter_next(&iter)) != nullptr)
    parsed.keys.emplace_back(yyjson_get_str(key));

  std::string type_problem;
  yyjson_val *server = yyjson_obj_get(root, "server");
  if (yyjson_is_str(server)) {
    parsed.server.assign(yyjson_get_str(server), yyjson_get_len(server));
  } else {
    type_problem = "server is not a string";
  }
  parsed.ping_ms = real_member(root, "ping_ms", &type_problem);
  parsed.jitter_ms = real_member(root, "jitter_ms", &type_problem);
  parsed.download_mbps = real_member(root, "download_mbps", &type_problem);
  parsed.upload_mbps = real_member(root, "upload_mbps", &type_problem);
  yyjson_val *duration = yyjson_obj_get(root, "duration_ms");
  const bool duration_is_integer = yyjson_is_int(duration);
  if (duration_is_integer) {
    parsed.duration_ms = yyjson_get_sint(duration);
  } else if (type_problem.empty()) {
    type_problem = "duration_ms is not an integer";
  }
  yyjson_val *phase = yyjson_obj_get(root, "phase");
  if (yyjson_is_str(phase)) {
    parsed.phase = yyjson_get_str(phase);
  } else if (type_problem.empty()) {
    type_problem = "phase is not a string";
  }
  parsed.reals_are_reals = duration_is_integer &&
                           all_real(root, {"ping_ms", "jitter_ms", "download_mbps", "upload_mbps"});

  if (parsed.keys != snapshot_keys()) {
    parsed.problem = "not the seven members in their order";
  } else {
    parsed.problem = type_problem;
  }
  parsed.complete = parsed.problem.empty();
  return parsed;
}

const std::vector<std::string> &snapshot_keys() {
  static const std::vector<std::string> keys = {
      "server", "ping_ms", "jitter_ms", "download_mbps", "upload_mbps", "duration_ms", "phase"};
  return keys;
}

}  // namespace tarvik_test
