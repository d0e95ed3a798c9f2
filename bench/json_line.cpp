#include "json_line.h"

#include <sys/resource.h>
#include <yyjson.h>

#include <cstdio>
#include <cstdlib>

namespace tarvik::bench {

// doc_ is declared before root_, so it exists when root_ is allocated from it; the document owns
// root_.
json_line::json_line() : doc_(yyjson_mut_doc_new(nullptr)), root_(yyjson_mut_obj(doc_.get())) {
  yyjson_mut_doc_set_root(doc_.get(), root_);
}

json_line::~json_line() = default;

json_line &json_line::add(const char *key, double value) {
  yyjson_mut_obj_add_real(doc_.get(), root_, key, value);
  return *this;
}

json_line &json_line::add(const char *key, std::int64_t value) {
  yyjson_mut_obj_add_int(doc_.get(), root_, key, value);
  return *this;
}

json_line &json_line::add(const char *key, const std::string &value) {
  yyjson_mut_obj_add_strncpy(doc_.get(), root_, key, value.data(), value.size());
  return *this;
}

json_line &json_line::add(const char *key, const std::map<std::string, std::int64_t> &counts) {
  yyjson_mut_val *object = yyjson_mut_obj_add_obj(doc_.get(), root_, key);
  for (const auto &[name, count] : counts) {
    // Copied because the map may be gone before print runs.
    yyjson_mut_val *name_value = yyjson_mut_strncpy(doc_.get(), name.data(), name.size());
    yyjson_mut_obj_add(object, name_value, yyjson_mut_int(doc_.get(), count));
  }
  return *this;
}

// The text is written unquoted and unchecked, so it must be one valid JSON value without line
// breaks.
json_line &json_line::add_raw_text(const char *key, const std::string &json_text) {
  yyjson_mut_val *raw = yyjson_mut_rawncpy(doc_.get(), json_text.data(), json_text.size());
  yyjson_mut_obj_add_val(doc_.get(), root_, key, raw);
  return *this;
}

void json_line::print() const {
  // Non-finite numbers cannot be written as JSON; they come out as null instead of
  // failing the whole line.
  char *text = yyjson_mut_write(doc_.get(), YYJSON_WRITE_INF_AND_NAN_AS_NULL, nullptr);
  // A string that is not valid UTF-8, for one, fails the write.
  if (text == nullptr) {
    std::puts("{\"error\":\"cannot write the result as JSON\"}");
  } else {
    std::puts(text);
    std::free(text);
  }
  std::fflush(stdout);
}

void add_own_usage(json_line &line) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval &t) {
    // For example, 1 s and 250000 us give 1.25.
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  line.add("cpu_user_s", seconds(usage.ru_utime))
      .add("cpu_system_s", seconds(usage.ru_stime))
      .add("max_rss_kb", static_cast<std::int64_t>(usage.ru_maxrss));
}

}  // namespace tarvik::bench
