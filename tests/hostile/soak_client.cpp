// The client half of scripts/soak: full runs against one server, back to back, for a
// set time. Between two runs, once per interval, it prints its own descriptor count,
// thread count and resident memory, so the script can watch them (and the server's,
// read at the same moment) for growth.
//
//   tarvik_soak_client HOST PORT SECONDS DURATION_MS INTERVAL_S
//
// Lines: "sample ELAPSED_S RUNS FAILED DESCRIPTORS THREADS RSS_KIB", then at the end
// "done RUNS FAILED LAST_ERROR".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "process_census.h"
#include "tarvik.h"

int main(int argc, char **argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s HOST PORT SECONDS DURATION_MS INTERVAL_S\n", argv[0]);
    return 2;
  }
  const char *host = argv[1];
  const int port = std::atoi(argv[2]);
  const double seconds = std::atof(argv[3]);
  const int duration_ms = std::atoi(argv[4]);
  const double interval_s = std::atof(argv[5]);
  if (port <= 0 || seconds <= 0 || duration_ms <= 0 || interval_s <= 0) {
    std::fprintf(stderr, "%s: every argument must be above 0\n", argv[0]);
    return 2;
  }

  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(clock::now() - start).count(); };
  long runs = 0;
  long failed = 0;
  std::string last_error;
  double next_sample = 0.0;
  // Bounded by time, and by count too: a run lasts at least 2 x DURATION_MS.
  const long most_runs = static_cast<long>(seconds * 1000.0 / (2.0 * duration_ms)) + 1;
  while (elapsed() < seconds && runs < most_runs) {
    if (elapsed() >= next_sample) {
      // A moment for the server to finish closing the last run's connections.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::printf("sample %.1f %ld %ld %d %d %ld\n", elapsed(), runs, failed,
                  tarvik_test::descriptor_count(), tarvik_test::thread_count(),
                  tarvik_test::resident_kib());
      std::fflush(stdout);
      next_sample += interval_s;
    }
    ++runs;
    if (tarvik_run_all(host, port, duration_ms) != 0) {
      ++failed;
      last_error = tarvik_last_error();
    }
  }
  std::printf("done %ld %ld %s\n", runs, failed, last_error.c_str());
  return failed == 0 ? 0 : 1;
}
