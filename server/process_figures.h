// The figures every Prometheus client reports about its process, read from /proc.
#ifndef TARVIK_SERVER_PROCESS_FIGURES_H
#define TARVIK_SERVER_PROCESS_FIGURES_H

#include <cstdint>

namespace tarvik::server {

struct process_figures {
  bool have_stat = false;           // /proc/self/stat was read
  double cpu_seconds = 0.0;         // user and system time
  double start_time_seconds = 0.0;  // since the Unix epoch
  std::int64_t resident_bytes = 0;
  std::int64_t open_fds = -1;  // -1: /proc/self/fd could not be read
  std::int64_t max_fds = -1;   // the soft limit; -1: unlimited or unknown
};

process_figures read_process_figures();

}  // namespace tarvik::server

#endif
