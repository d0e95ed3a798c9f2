// How many workers the program starts by default: one per CPU it may use, read from its
// own affinity mask (set here with a real sched_setaffinity before it starts, which the
// child inherits) and its cgroup's CPU quota, not from the number of cores of the host.
#include <sched.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cpu_allowance.h"
#include "running_program.h"

namespace tarvik::server::testing {
namespace {

// Threads of a running process, from /proc (bounded: a process has a few dozen).
int thread_count(pid_t pid) {
  int count = 0;
  std::error_code error;
  for (auto it =
           std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error);
       !error && it != std::filesystem::directory_iterator() && count < 4096; it.increment(error)) {
    ++count;
  }
  return count;
}

// The first `n` CPUs of the calling thread's mask, or an empty set when it has fewer.
bool first_cpus(int n, cpu_set_t *out) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  CPU_ZERO(out);
  if (::sched_getaffinity(0, sizeof mine, &mine) != 0) {
    return false;
  }
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) {
      CPU_SET(cpu, out);
      ++taken;
    }
  }
  return taken == n;
}

struct started_under_mask {
  std::string workers_line;
  int threads = 0;
};

// Starts the program with the default worker count while this thread's mask holds only
// `cpus` CPUs; the mask is put back before the checks.
started_under_mask start_under_mask(int cpus) {
  cpu_set_t saved;
  cpu_set_t narrow;
  CPU_ZERO(&saved);
  started_under_mask seen;
  if (::sched_getaffinity(0, sizeof saved, &saved) != 0 || !first_cpus(cpus, &narrow) ||
      ::sched_setaffinity(0, sizeof narrow, &narrow) != 0) {
    return seen;
  }
  program p({"--listen", "127.0.0.1", "--port", "0"});
  ::sched_setaffinity(0, sizeof saved, &saved);
  if (p.port(10000) <= 0) {
    return seen;
  }
  seen.threads = thread_count(p.pid());
  // Written before the "listening on" lines, so it has come by now.
  const std::string &log = p.err();
  const std::size_t at = log.find(" allowed");
  const std::size_t start = log.rfind('\n', at);
  if (at != std::string::npos) {
    seen.workers_line =
        log.substr(start == std::string::npos ? 0 : start + 1, at + 8 - (start + 1));
  }
  EXPECT_EQ(p.stop(), 0) << p.err();
  return seen;
}

TEST(Workers, OneCpuInTheMaskStartsOneWorker) {
  cpu_set_t two;
  if (!first_cpus(2, &two)) {
    GTEST_SKIP() << "needs two CPUs in the test's mask";
  }
  const cpu_allowance here = allowed_cpus();
  if (here.quota > 0.0 && here.quota <= 1.0) {
    GTEST_SKIP() << "a cgroup quota of one CPU or less allows one worker under any mask";
  }
  const started_under_mask one = start_under_mask(1);
  const started_under_mask both = start_under_mask(2);
  EXPECT_NE(one.workers_line.find("1 worker: 1 CPU allowed"), std::string::npos)
      << one.workers_line;
  EXPECT_NE(both.workers_line.find("2 workers: 2 CPUs allowed"), std::string::npos)
      << both.workers_line;
  // The threads say it too: one more worker, and nothing else differs.
  ASSERT_GT(one.threads, 0);
  EXPECT_EQ(both.threads, one.threads + 1);
}

TEST(Workers, ANamedCountIsKeptUnderAnyMask) {
  cpu_set_t saved;
  cpu_set_t narrow;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  ASSERT_TRUE(first_cpus(1, &narrow));
  ASSERT_EQ(::sched_setaffinity(0, sizeof narrow, &narrow), 0);
  program p({"--listen", "127.0.0.1", "--port", "0", "--workers", "3"});
  ::sched_setaffinity(0, sizeof saved, &saved);
  ASSERT_GT(p.port(10000), 0) << p.err();
  EXPECT_NE(p.err().find("3 workers (as configured): 1 CPU allowed"), std::string::npos) << p.err();
}

struct quota_case {
  const char *max;        // cpu.max
  const char *cfs_quota;  // cpu.cfs_quota_us, with a period of 100000
  double cpus;
};

TEST(Workers, CgroupQuotaTextsGiveCpus) {
  const std::vector<quota_case> cases = {
      {"max 100000", "-1", 0.0},      {"150000 100000", "150000", 1.5},
      {"50000 100000", "50000", 0.5}, {"200000 100000\n", "200000\n", 2.0},
      {"garbage", "x", 0.0},          {"0 100000", "0", 0.0},
  };
  for (const quota_case &c : cases) {
    EXPECT_DOUBLE_EQ(quota_of_cpu_max(c.max), c.cpus) << c.max;
    EXPECT_DOUBLE_EQ(quota_of_cfs(c.cfs_quota, "100000"), c.cpus) << c.cfs_quota;
  }
  cpu_allowance quarter;
  quarter.cpus = 1;
  quarter.quota = 0.25;
  EXPECT_EQ(describe(quarter), "1 CPU allowed (cgroup CPU quota 0.25)");
}

}  // namespace
}  // namespace tarvik::server::testing
