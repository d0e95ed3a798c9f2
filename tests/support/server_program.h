// The tarvik-server program (or a launcher in front of it) run as a child process, as
// an operator runs it: the one place where a test starts the built server and reads
// the port it chose from its "listening on 127.0.0.1:PORT" line.
//
// Its stdout and stderr go to pipes that are read only while one of the calls below
// waits or asks for the text, on the caller's thread: no thread of the test's own is
// added (the tests count threads), and a test can leave the log unread on purpose, as
// a stuck log reader would. Every wait is bounded by its time-out.
#ifndef TARVIK_TESTS_SUPPORT_SERVER_PROGRAM_H
#define TARVIK_TESTS_SUPPORT_SERVER_PROGRAM_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "unique_fd.h"

namespace tarvik_test {

class server_program {
 public:
  // Starts `program` with `arguments`; started() says whether that worked.
  server_program(const std::string &program, const std::vector<std::string> &arguments);
  // Kills the program if it still runs and collects it.
  ~server_program();
  server_program(const server_program &) = delete;
  server_program &operator=(const server_program &) = delete;

  bool started() const { return started_; }
  pid_t pid() const { return pid_; }

  // The port of the program's first "listening on 127.0.0.1:PORT" line, waiting up to
  // timeout_ms for it, read once and kept; -1 when the program ended or the time ran
  // out first. It leaves the lines to wait_for_line() as they were.
  int port(int timeout_ms = 10000);
  // The same for its "metrics on http://127.0.0.1:PORT" line (--metrics).
  int metrics_port(int timeout_ms = 10000);

  // Reads stderr until a line after the ones returned before holds `part`, or until
  // timeout_ms passes; the line, or "".
  std::string wait_for_line(const std::string &part, int timeout_ms);

  // Waits for the exit and collects the rest of both outputs; the exit status, or -1
  // for a signal or a time-out.
  int wait_exit(int timeout_ms);
  // Waits for the exit without reading either output; the exit status, or -1 for a
  // signal or a time-out.
  int exit_unread(int timeout_ms);
  // SIGTERM, then up to 10 s for the exit (SIGKILL after that); the exit status, or -1
  // if the program had to be killed or died of a signal.
  int stop();

  // True while the program has not ended (an ended one is left for the waits above).
  bool running() const;
  void signal(int number) const;

  // What the program wrote so far (what waits in the pipes now included). Stderr keeps
  // its first MiB: every start-up line and a sanitizer report, not a flood of log lines.
  const std::string &out();
  const std::string &err();

 private:
  // Reads what comes within timeout_ms from both pipes: 1 after a read or the end of
  // one pipe, 0 when nothing came, -1 once both pipes are at their end.
  int read_for(int timeout_ms);
  // Reads what waits in the pipes now, without waiting.
  void read_waiting();
  int port_after(const std::string &words, int timeout_ms);
  // The exit status of an ended program, collected; -1 for a signal.
  int collected(int status);

  pid_t pid_ = -1;
  bool started_ = false;
  tarvik::unique_fd stdout_;
  tarvik::unique_fd stderr_;
  std::string out_text_;
  std::string err_text_;
  std::size_t scanned_ = 0;
  int port_ = -1;
  int metrics_port_ = -1;
};

}  // namespace tarvik_test

#endif
