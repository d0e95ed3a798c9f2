// How many CPUs this process may keep busy: the CPUs its affinity mask allows, and no
// more than its cgroup's CPU quota (cgroup v2 cpu.max, or v1 cpu.cfs_quota_us over
// cpu.cfs_period_us) rounds up to, along its cgroup and every parent of it. The number
// of cores the host has says nothing about either: a worker per host core under a
// one-CPU mask or quota only makes the workers take turns on the same CPU.
#ifndef TARVIK_SERVER_CORE_CPU_ALLOWANCE_H
#define TARVIK_SERVER_CORE_CPU_ALLOWANCE_H

#include <string>
#include <string_view>

namespace tarvik::server {

struct cpu_allowance {
  int cpus = 1;        // what the process may use: at least one
  int affinity = 0;    // CPUs in the affinity mask; 0 when it could not be read
  double quota = 0.0;  // the tightest cgroup quota in CPUs; 0: none
};

// Read from the kernel now (sched_getaffinity, /proc/self/cgroup, /proc/self/mountinfo).
cpu_allowance allowed_cpus();

// The quota in CPUs of one cgroup v2 cpu.max text ("150000 100000", "max 100000");
// 0 for no quota or a text it cannot read.
double quota_of_cpu_max(std::string_view text);

// The same from cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us texts ("-1": none).
double quota_of_cfs(std::string_view quota_us, std::string_view period_us);

// What the start-up line says of it: "2 CPUs allowed", with the quota when one counts.
std::string describe(const cpu_allowance &allowed);

}  // namespace tarvik::server

#endif
