#include "process_figures.h"

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace tarvik::server {

namespace {

// The boot time, in seconds since the epoch: from the clocks rather than /proc/stat,
// which the service unit's ProcSubset=pid hides.
double boot_time() {
  timespec real{};
  timespec since_boot{};
  if (::clock_gettime(CLOCK_REALTIME, &real) != 0 ||
      ::clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0) {
    return 0.0;
  }
  return static_cast<double>(real.tv_sec - since_boot.tv_sec) +
         static_cast<double>(real.tv_nsec - since_boot.tv_nsec) / 1e9;
}

std::int64_t count_open_fds() {
  DIR *dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    return -1;
  }
  std::int64_t n = 0;
  while (const dirent *entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') {
      ++n;
    }
  }
  ::closedir(dir);
  return n - 1;  // the directory's own descriptor
}

}  // namespace

process_figures read_process_figures() {
  process_figures f;
  std::ifstream in("/proc/self/stat");
  std::string line;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  const double boot = boot_time();
  // The command name (field 2) may hold spaces and parentheses: the fields after it
  // start after its last ')'.
  if (std::getline(in, line) && ticks > 0 && boot > 0) {
    const std::size_t close = line.rfind(')');
    if (close != std::string::npos) {
      std::istringstream rest(line.substr(close + 1));
      std::string field;
      double utime = 0, stime = 0, start = 0, rss = 0;
      // Fields 3.. : state is field 3; utime 14, stime 15, starttime 22, rss 24.
      for (int number = 3; number <= 24 && (rest >> field); ++number) {
        const double value = std::strtod(field.c_str(), nullptr);
        if (number == 14) utime = value;
        if (number == 15) stime = value;
        if (number == 22) start = value;
        if (number == 24) {
          rss = value;
          f.have_stat = true;
        }
      }
      f.cpu_seconds = (utime + stime) / ticks;
      f.start_time_seconds = boot + start / ticks;
      f.resident_bytes = static_cast<std::int64_t>(rss * page);
    }
  }
  f.open_fds = count_open_fds();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    f.max_fds = static_cast<std::int64_t>(limit.rlim_cur);
  }
  return f;
}

}  // namespace tarvik::server
