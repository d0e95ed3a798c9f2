// The command line of tarvik-server.
#ifndef TARVIK_SERVER_OPTIONS_H
#define TARVIK_SERVER_OPTIONS_H

#include "connection_log.h"
#include "server.h"

namespace tarvik::server {

struct program_options {
  config cfg;
  log_format format = log_format::text;
  bool quiet = false;
  int log_lines_per_second = 2000;  // connection lines; the rest are summarised
  std::string metrics_address;      // empty: no metrics page
  int metrics_port = 0;
  int stop_grace_ms = 0;  // after SIGINT or SIGTERM, serving on while /health says stopping
};

// Parses argv into *out. Returns -1 to go on and serve, or the exit status to end with
// at once: 0 after --help or --version, 2 after a bad option (with the reason on
// stderr).
int parse_options(int argc, char **argv, program_options *out);

// "9000", "9000,9001", "9000-9007" or a mix ("9000,9004-9007") into *ports; false with
// a reason otherwise. Port 0 asks the kernel for a free port.
bool parse_port_list(const std::string &text, std::vector<int> *ports, std::string *error);

// "ADDR:PORT" for --metrics: a numeric IPv4 address, an IPv6 address in brackets
// ("[::1]:9010") or localhost (127.0.0.1), and a port from 0 (a free one) to 65535; false
// with a reason otherwise. Names other than localhost are not looked up.
bool parse_metrics_address(const std::string &text, std::string *address, int *port,
                           std::string *error);

}  // namespace tarvik::server

#endif
