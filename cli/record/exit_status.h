// The statuses the command ends with, `tarvik history` included.
#ifndef TARVIK_CLI_RECORD_EXIT_STATUS_H
#define TARVIK_CLI_RECORD_EXIT_STATUS_H

namespace tarvik::cli {

// An interrupt ends the command with 128 + the signal's number as shells report it (130
// after SIGINT, 143 after SIGTERM, 129 after SIGHUP: interrupted_exit_status()), and a
// reader that went away with SIGPIPE itself; every other end is one of these.
enum class exit_status {
  ok,                // every run passed; --help, --version
  test_failed,       // a test failed or was cut short, or the command could not go on
  usage,             // a usage error, with the message on stderr
  recording_failed,  // the output was printed, but the run could not be recorded in the
                     // history file or the textfile; it takes the place of ok and
                     // test_failed
};

// The number the process ends with.
constexpr int exit_code(exit_status status) {
  switch (status) {
    case exit_status::ok:
      return 0;
    case exit_status::test_failed:
      return 1;
    case exit_status::usage:
      return 2;
    case exit_status::recording_failed:
      return 3;
  }
  return 1;  // not reached: the switch names every status
}

}  // namespace tarvik::cli

#endif
