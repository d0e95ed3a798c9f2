/*
 * Parses one JSON text and checks it strictly before accepting it: the member count, then the
 * names in order, then the types. The first check that fails puts its reason in problem and
 * returns early.
 */
#include "snapshot.h"

#include <yyjson.h>

#include <cstring>
#include <memory>

namespace tarvik_hostile {

namespace {

// Lets unique_ptr free the document on every return path. The strings yyjson hands out live inside
// it, so the result needs its own copies.
struct doc_deleter {
  void operator()(yyjson_doc *doc) const { yyjson_doc_free(doc); }
};

const char *const KEYS[] = {"server",      "ping_ms",     "jitter_ms", "download_mbps",
                            "upload_mbps", "duration_ms", "phase"};

}  // namespace

snapshot read_snapshot(const char *text) {
  snapshot s;
  std::unique_ptr<yyjson_doc, doc_deleter> doc(
      yyjson_read(text, std::strlen(text), YYJSON_READ_NOFLAG));
  if (!doc) {
    s.problem = "not JSON";
    return s;
  }
  yyjson_val *root = yyjson_doc_get_root(doc.get());
  // The exact count, together with the walk over KEYS below, rules out extra and repeated members.
  if (!yyjson_is_obj(root) || yyjson_obj_size(root) != std::size(KEYS)) {
    s.problem = "not an object of seven members";
    return s;
  }
  yyjson_val *key = nullptr;
  yyjson_obj_iter it = yyjson_obj_iter_with(root);
  for (const char *expected : KEYS) {
    key = yyjson_obj_iter_next(&it);
    if (key == nullptr || std::strcmp(yyjson_get_str(key), expected) != 0) {
      s.problem = std::string("member ") + expected + " missing or out of order";
      return s;
    }
  }
  yyjson_val *server = yyjson_obj_get(root, "server");
  yyjson_val *phase = yyjson_obj_get(root, "phase");
  yyjson_val *duration = yyjson_obj_get(root, "duration_ms");
  if (!yyjson_is_str(server) || !yyjson_is_str(phase) || !yyjson_is_int(duration)) {
    s.problem = "a member of the wrong type";
    return s;
  }
  const char *reals[] = {"ping_ms", "jitter_ms", "download_mbps", "upload_mbps"};
  double *fields[] = {&s.ping_ms, &s.jitter_ms, &s.download_mbps, &s.upload_mbps};
  for (std::size_t i = 0; i < std::size(reals); ++i) {
    yyjson_val *value = yyjson_obj_get(root, reals[i]);
    // A number written as 12 is an integer to yyjson and is refused; 12.0 passes.
    if (!yyjson_is_real(value)) {
      s.problem = std::string(reals[i]) + " is not a real";
      return s;
    }
    *fields[i] = yyjson_get_real(value);
  }
  s.server.assign(yyjson_get_str(server), yyjson_get_len(server));
  s.phase = yyjson_get_str(phase);
  s.duration_ms = yyjson_get_sint(duration);
  // Set last, so a snapshot with only some of its fields filled is not marked valid here.
  s.valid = true;
  return s;
}

}  // namespace tarvik_hostile
