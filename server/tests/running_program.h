// The built tarvik-server program run as a child, as an operator runs it, for the tests
// of the program: its options, exit statuses, log and metrics page.
#ifndef TARVIK_SERVER_TESTS_RUNNING_PROGRAM_H
#define TARVIK_SERVER_TESTS_RUNNING_PROGRAM_H

#include <string>
#include <vector>

#include "server_program.h"

namespace tarvik::server::testing {

// The program this build made, with `args` after its name.
class program : public tarvik_test::server_program {
 public:
  explicit program(const std::vector<std::string> &args)
      : server_program(TARVIK_SERVER_PROGRAM, args) {}
};

}  // namespace tarvik::server::testing

#endif
