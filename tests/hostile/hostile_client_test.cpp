// Hundreds of seeded runs of each library test function against the hostile server.
// Every run must return within its bound, with a number or -1 and a message of the
// catalogue, keep the snapshot valid and leave no descriptor or thread behind.
//
// The runs of one function are spread over worker processes (the library has one state
// per process). A failing seed is printed with the command that replays it alone:
//   tarvik_hostile_client --worker FUNCTION SEED 1
// Longer runs by hand: tarvik_hostile_client --runs=5000 --workers=32
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "client_run.h"
#include "hostile_server.h"
#include "worker_pool.h"

namespace tarvik_hostile {

namespace {

struct options {
  int runs = 240;    // per function
  int workers = 40;  // per function
  std::uint64_t first_seed = 1;
};
options opts;

// Seeds of different functions never overlap, so a seed names one run.
std::uint64_t first_seed_of(test_function f) {
  return opts.first_seed + static_cast<std::uint64_t>(f) * 1000000;
}

int worker_main(int argc, char **argv) {
  test_function f;
  if (argc != 5 || !function_from_name(argv[2], &f)) {
    std::fprintf(stderr, "usage: %s --worker ping|download|upload|run_all FIRST_SEED COUNT\n",
                 argv[0]);
    return 2;
  }
  const std::uint64_t first = std::strtoull(argv[3], nullptr, 10);
  const long count = std::strtol(argv[4], nullptr, 10);
  hostile_server server;
  std::string error;
  if (!server.start(&error)) {
    std::fprintf(stderr, "hostile server: %s\n", error.c_str());
    return 3;
  }
  for (long i = 0; i < count; ++i) {
    const std::uint64_t seed = first + static_cast<std::uint64_t>(i);
    print_start(seed);
    const run_outcome outcome = run_once(server, spec_for(f, seed));
    print_done({seed, outcome.passed, outcome.elapsed_ms, outcome.result, outcome.problem});
  }
  return 0;
}

// Every worker has a server of its own; the summary counts messages whatever the port.
std::string without_port(const std::string &message) {
  const std::size_t colon = message.rfind(':');
  if (colon == std::string::npos || message.find("127.0.0.1:") == std::string::npos) return message;
  return message.substr(0, colon) + ":PORT";
}

void run_seeded(test_function f) {
  const std::uint64_t first = first_seed_of(f);
  const int workers = std::max(1, std::min(opts.workers, opts.runs));

  std::vector<worker_job> jobs;
  for (int w = 0; w < workers; ++w) {
    const int begin = opts.runs * w / workers;
    const int end = opts.runs * (w + 1) / workers;
    worker_job job;
    job.arguments = {"--worker", function_name(f), std::to_string(first + begin),
                     std::to_string(end - begin)};
    // The sum of the runs' own bounds, and time to start the process.
    job.deadline_ms = 20000;
    for (int i = begin; i < end; ++i) job.deadline_ms += bound_ms(spec_for(f, first + i));
    jobs.push_back(job);
  }
  const std::vector<seed_report> reports = run_workers(jobs);

  std::map<std::uint64_t, const seed_report *> by_seed;
  std::map<std::string, int> results;
  double longest_share = 0.0;
  int passed = 0;
  for (const auto &r : reports) {
    if (r.passed) {
      ++passed;
      ++results[r.result.empty() ? "(no message)" : without_port(r.result)];
      longest_share = std::max(longest_share, r.elapsed_ms / bound_ms(spec_for(f, r.seed)));
    } else {
      ADD_FAILURE() << function_name(f) << " seed " << r.seed << ": " << r.problem
                    << "\n  replay: tarvik_hostile_client --worker " << function_name(f) << " "
                    << r.seed << " 1";
    }
    by_seed[r.seed] = &r;
  }
  for (int i = 0; i < opts.runs; ++i) {
    if (by_seed.count(first + i) == 0) {
      ADD_FAILURE() << function_name(f) << " seed " << first + i << " never ran to its end";
    }
  }
  std::printf("%s: %d runs, %d passed; longest call %.0f%% of its bound\n", function_name(f),
              opts.runs, passed, longest_share * 100.0);
  for (const auto &[result, count] : results) {
    std::printf("  %5d  %s\n", count, result.c_str());
  }
}

TEST(client, ping) { run_seeded(test_function::ping); }
TEST(client, download) { run_seeded(test_function::download); }
TEST(client, upload) { run_seeded(test_function::upload); }
TEST(client, run_all) { run_seeded(test_function::run_all); }

bool take_option(const std::string &arg, const char *name, long *value) {
  const std::string prefix = std::string(name) + "=";
  if (arg.rfind(prefix, 0) != 0) return false;
  *value = std::strtol(arg.c_str() + prefix.size(), nullptr, 10);
  return true;
}

}  // namespace

}  // namespace tarvik_hostile

int main(int argc, char **argv) {
  using namespace tarvik_hostile;
  if (argc >= 2 && std::string(argv[1]) == "--worker") return worker_main(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    long value = 0;
    if (take_option(argv[i], "--runs", &value)) {
      opts.runs = static_cast<int>(value);
    } else if (take_option(argv[i], "--workers", &value)) {
      opts.workers = static_cast<int>(value);
    } else if (take_option(argv[i], "--first-seed", &value)) {
      opts.first_seed = static_cast<std::uint64_t>(value);
    } else {
      std::fprintf(stderr, "unknown option %s (known: --runs=N --workers=N --first-seed=N)\n",
                   argv[i]);
      return 2;
    }
  }
  return RUN_ALL_TESTS();
}
