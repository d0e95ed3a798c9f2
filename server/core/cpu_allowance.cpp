#include "cpu_allowance.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace tarvik::server {

namespace {

// Deepest cgroup levels looked at, from the process's own cgroup up to the mount's root.
constexpr int MOST_CGROUP_LEVELS = 64;
// Lines of /proc/self/cgroup and /proc/self/mountinfo read at most.
constexpr int MOST_LINES = 4096;

bool parse_long(std::string_view text, long long *value) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return error == std::errc() && end == text.data() + text.size();
}

std::string read_small_file(const std::string &path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

std::vector<std::string> split(const std::string &line, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(line);
  for (std::string part; std::getline(in, part, separator);) {
    parts.push_back(part);
  }
  return parts;
}

// A cgroup hierarchy: where it is mounted, the cgroup its root shows, and the
// process's own cgroup in it.
struct hierarchy {
  std::string mount_point;
  std::string mount_root;
  std::string own;
};

// The process's cgroup in the v2 hierarchy ("0::/a/b") and in the v1 hierarchy that
// has the cpu controller ("4:cpu,cpuacct:/a/b").
void own_cgroups(std::string *v2, std::string *v1_cpu) {
  std::ifstream in("/proc/self/cgroup");
  int lines = 0;
  for (std::string line; lines < MOST_LINES && std::getline(in, line); ++lines) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) {
      continue;
    }
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      *v2 = path;
    }
    for (const std::string &one : split(controllers, ',')) {
      if (one == "cpu") {
        *v1_cpu = path;
      }
    }
  }
}

// The mounts of the v2 hierarchy and of the v1 one with the cpu controller.
void cgroup_mounts(hierarchy *v2, hierarchy *v1_cpu) {
  std::ifstream in("/proc/self/mountinfo");
  int lines = 0;
  for (std::string line; lines < MOST_LINES && std::getline(in, line); ++lines) {
    // ID PARENT MAJOR:MINOR ROOT MOUNT_POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER_OPTIONS
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) {
      continue;
    }
    const std::vector<std::string> before = split(line.substr(0, dash), ' ');
    const std::vector<std::string> after = split(line.substr(dash + 3), ' ');
    if (before.size() < 5 || after.size() < 3) {
      continue;
    }
    if (after[0] == "cgroup2" && v2->mount_point.empty()) {
      v2->mount_root = before[3];
      v2->mount_point = before[4];
    } else if (after[0] == "cgroup" && v1_cpu->mount_point.empty()) {
      for (const std::string &option : split(after[2], ',')) {
        if (option == "cpu") {
          v1_cpu->mount_root = before[3];
          v1_cpu->mount_point = before[4];
        }
      }
    }
  }
}

// The tightest quota along the process's cgroup and its parents, up to the mount's
// root; `quota_in` reads one cgroup's folder.
template <typename Read>
double tightest_quota(const hierarchy &h, Read quota_in) {
  if (h.mount_point.empty() || h.own.empty()) {
    return 0.0;
  }
  // Inside a cgroup namespace the mount's root is the process's own cgroup ("/").
  std::string relative = h.own;
  if (h.mount_root != "/" && relative.compare(0, h.mount_root.size(), h.mount_root) == 0) {
    relative = relative.substr(h.mount_root.size());
  }
  double tightest = 0.0;
  for (int level = 0; level < MOST_CGROUP_LEVELS; ++level) {
    const double quota = quota_in(h.mount_point + (relative == "/" ? "" : relative));
    if (quota > 0.0 && (tightest == 0.0 || quota < tightest)) {
      tightest = quota;
    }
    const std::size_t slash = relative.rfind('/');
    if (relative.empty() || relative == "/" || slash == std::string::npos) {
      break;
    }
    relative = slash == 0 ? "/" : relative.substr(0, slash);
  }
  return tightest;
}

}  // namespace

double quota_of_cpu_max(std::string_view text) {
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos || text.substr(0, space) == "max") {
    return 0.0;
  }
  long long quota = 0;
  long long period = 0;
  if (!parse_long(text.substr(0, space), &quota) || !parse_long(text.substr(space + 1), &period) ||
      quota <= 0 || period <= 0) {
    return 0.0;
  }
  return static_cast<double>(quota) / static_cast<double>(period);
}

double quota_of_cfs(std::string_view quota_us, std::string_view period_us) {
  long long quota = 0;
  long long period = 0;
  if (!parse_long(quota_us, &quota) || !parse_long(period_us, &period) || quota <= 0 ||
      period <= 0) {
    return 0.0;
  }
  return static_cast<double>(quota) / static_cast<double>(period);
}

cpu_allowance allowed_cpus() {
  cpu_allowance allowed;
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) == 0) {
    allowed.affinity = CPU_COUNT(&mask);
  }
  hierarchy v2;
  hierarchy v1;
  own_cgroups(&v2.own, &v1.own);
  cgroup_mounts(&v2, &v1);
  const double quota_v2 = tightest_quota(v2, [](const std::string &folder) {
    return quota_of_cpu_max(read_small_file(folder + "/cpu.max"));
  });
  const double quota_v1 = tightest_quota(v1, [](const std::string &folder) {
    return quota_of_cfs(read_small_file(folder + "/cpu.cfs_quota_us"),
                        read_small_file(folder + "/cpu.cfs_period_us"));
  });
  allowed.quota = quota_v2 > 0.0 && (quota_v1 == 0.0 || quota_v2 < quota_v1) ? quota_v2 : quota_v1;
  int cpus = allowed.affinity;
  if (allowed.quota > 0.0) {
    // A quota of 1.5 CPUs keeps two workers busy most of the time, not one.
    const int by_quota = static_cast<int>(std::ceil(allowed.quota - 1e-9));
    cpus = cpus > 0 ? std::min(cpus, by_quota) : by_quota;
  }
  allowed.cpus = std::max(1, cpus);
  return allowed;
}

std::string describe(const cpu_allowance &allowed) {
  std::string text =
      std::to_string(allowed.cpus) + (allowed.cpus == 1 ? " CPU allowed" : " CPUs allowed");
  if (allowed.quota > 0.0) {
    char quota[32];
    std::snprintf(quota, sizeof quota, "%.2f", allowed.quota);
    text += std::string(" (cgroup CPU quota ") + quota + ")";
  }
  return text;
}

}  // namespace tarvik::server
