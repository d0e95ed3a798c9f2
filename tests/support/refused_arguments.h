// The arguments that the four test functions refuse at their entry, as one table of rows
// for every suite that checks refusals: the library's entry checks and the hostile
// bad-input table run each row, each with its own checks of what must stay unchanged.
#ifndef TARVIK_TESTS_SUPPORT_REFUSED_ARGUMENTS_H
#define TARVIK_TESTS_SUPPORT_REFUSED_ARGUMENTS_H

#include <vector>

namespace tarvik_test {

enum class test_call { ping, download, upload, run_all };

const char *call_name(test_call call);

// Calls a test function; -1 for every failure, whatever its result type.
double call_test(test_call call, const char *host, int port, int amount);

enum class host_kind { null, empty, valid };

struct refused_row {
  const char *name;
  test_call call;
  host_kind host;  // valid: the suite's own server
  int amount;      // the probe count of tarvik_ping, the test length of the others
  const char *message;
};

// Host first, then the test length: every row is refused with its message.
const std::vector<refused_row> &refused_rows();

}  // namespace tarvik_test

#endif
