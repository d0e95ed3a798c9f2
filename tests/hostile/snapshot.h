// Reads the library's JSON result snapshot back into its fields, so that a test can
// check both that the text is valid JSON and what it holds.
#ifndef TARVIK_TESTS_HOSTILE_SNAPSHOT_H
#define TARVIK_TESTS_HOSTILE_SNAPSHOT_H

#include <cstdint>
#include <string>

namespace tarvik_hostile {

struct snapshot {
  bool valid = false;   // the text is a JSON object with all seven members, in order
  std::string problem;  // why it is not valid
  std::string server;
  double ping_ms = 0.0;
  double jitter_ms = 0.0;
  double download_mbps = 0.0;
  double upload_mbps = 0.0;
  std::int64_t duration_ms = 0;
  std::string phase;
};

snapshot read_snapshot(const char *text);

}  // namespace tarvik_hostile

#endif
