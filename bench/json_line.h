// One JSON object printed as one line on standard output: how every benchmark program
// hands its figures to the driver.
#ifndef TARVIK_BENCH_JSON_LINE_H
#define TARVIK_BENCH_JSON_LINE_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "yyjson_owner.h"

namespace tarvik::bench {

class json_line {
 public:
  json_line();
  ~json_line();
  json_line(const json_line &) = delete;
  json_line &operator=(const json_line &) = delete;

  json_line &add(const char *key, double value);
  json_line &add(const char *key, std::int64_t value);
  json_line &add(const char *key, const std::string &value);
  // A nested object of counts, such as errors by name.
  json_line &add(const char *key, const std::map<std::string, std::int64_t> &counts);
  // A text that is already JSON (the library's snapshot), kept as text.
  json_line &add_raw_text(const char *key, const std::string &json_text);

  // Writes the object and a newline to standard output and flushes it.
  void print() const;

 private:
  yyjson_mut_doc_owner doc_;
  yyjson_mut_val *root_;
};

// CPU seconds (user and system) and the peak resident size in KiB of this process, the
// figures every program reports about itself.
void add_own_usage(json_line &line);

}  // namespace tarvik::bench

#endif
