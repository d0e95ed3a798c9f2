// Command-line options that several benchmark programs take alike.
#ifndef TARVIK_BENCH_BENCH_OPTIONS_H
#define TARVIK_BENCH_BENCH_OPTIONS_H

#include <CLI/CLI.hpp>

namespace tarvik::bench {

// --buffer: the socket buffer size a client asks for; 0 leaves the kernel's autotuning.
inline void add_buffer_option(CLI::App &app, int &buffer_bytes) {
  app.add_option("--buffer", buffer_bytes,
                 "socket buffer size asked for; 0 leaves the kernel's autotuning")
      ->capture_default_str()
      ->check(CLI::Range(0, 1 << 28));
}

}  // namespace tarvik::bench

#endif
