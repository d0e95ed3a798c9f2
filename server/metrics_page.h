// The metrics page in Prometheus's text exposition format (version 0.0.4), written
// from a snapshot of the server's counts.
#ifndef TARVIK_SERVER_METRICS_PAGE_H
#define TARVIK_SERVER_METRICS_PAGE_H

#include <cstdint>
#include <string>

#include "process_figures.h"
#include "server_config.h"

namespace tarvik::server {

struct metrics_snapshot {
  server_counts counts;
  int open_connections = 0;
  std::uint64_t log_lines_dropped = 0;
  process_figures process;
};

std::string metrics_page(const metrics_snapshot &snapshot, const std::string &version);

}  // namespace tarvik::server

#endif
