// Reads the library's JSON snapshot back with yyjson, so that tests check its members,
// their order and their JSON types rather than comparing whole texts.
#ifndef TARVIK_TESTS_SUPPORT_SNAPSHOT_H
#define TARVIK_TESTS_SUPPORT_SNAPSHOT_H

#include <string>
#include <vector>

namespace tarvik_test {

struct snapshot {
  bool valid = false;             // the text is one JSON object
  bool complete = false;          // with the seven members of snapshot_keys(), in order, typed
  std::string problem;            // why it is not complete
  std::vector<std::string> keys;  // in the order written
  bool reals_are_reals = false;   // the four rates are JSON reals, duration_ms an integer
  std::string server;
  double ping_ms = -1.0;
  double jitter_ms = -1.0;
  double download_mbps = -1.0;
  double upload_mbps = -1.0;
  long long duration_ms = -1;
  std::string phase;
};

snapshot parse_snapshot(const std::string &text);

// The keys of a full snapshot, in their order.
const std::vector<std::string> &snapshot_keys();

}  // namespace tarvik_test

#endif
