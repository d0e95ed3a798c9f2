// The tarvik-server program run as a child process, so that its descriptors, threads
// and memory can be counted from outside, apart from the clients that attack it.
#ifndef TARVIK_TESTS_HOSTILE_SERVER_PROCESS_H
#define TARVIK_TESTS_HOSTILE_SERVER_PROCESS_H

#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "unique_fd.h"

namespace tarvik_hostile {

class server_process {
 public:
  server_process() = default;
  ~server_process();
  server_process(const server_process &) = delete;
  server_process &operator=(const server_process &) = delete;

  // Starts `program` with `arguments` (which should listen on 127.0.0.1 port 0) and
  // waits up to 10 s for its "listening on 127.0.0.1:PORT" line. False with a reason.
  bool start(const std::string &program, const std::vector<std::string> &arguments,
             std::string *error);

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  bool running();

  // SIGTERM, then waits up to 10 s. Returns the exit status, or -1 if the process had
  // to be killed or died of a signal.
  int stop();

  // Everything the server wrote on its standard error (start-up lines, reports of
  // the sanitizers).
  std::string output();

 private:
  void read_output();

  pid_t pid_ = -1;
  int port_ = 0;
  tarvik::unique_fd stderr_;
  std::thread reader_;
  std::mutex mutex_;
  std::string output_;
};

}  // namespace tarvik_hostile

#endif
