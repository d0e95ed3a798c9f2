#include "quiet_command.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarvik_test {

bool run_quietly(std::vector<std::string> args, int limit_s) {
  args.insert(args.begin(), {"timeout", std::to_string(limit_s)});
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    // Only calls that are safe between fork and exec in a program with threads.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

}  // namespace tarvik_test
