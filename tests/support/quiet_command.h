// A short command run to its end with its output dropped, such as the ip(8) calls that
// make and remove a test's network namespaces or take a link down and up.
#ifndef TARVIK_TESTS_SUPPORT_QUIET_COMMAND_H
#define TARVIK_TESTS_SUPPORT_QUIET_COMMAND_H

#include <string>
#include <vector>

namespace tarvik_test {

// Runs args (found on PATH) under timeout(1) with a limit of limit_s seconds, its
// stdout and stderr sent to /dev/null; whether it exited with status 0.
bool run_quietly(std::vector<std::string> args, int limit_s);

}  // namespace tarvik_test

#endif
