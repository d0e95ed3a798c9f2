#include "figures/throughput_series.h"

#include <algorithm>

namespace tarvik::cli {
namespace {

constexpr double SLOT_S = 0.1;
// Reports closer together than this came in one late wake-up of the progress thread;
// their intervals say more about the scheduler than about the network.
constexpr double MIN_INTERVAL_S = 0.02;

}  // namespace

std::vector<plot_point> throughput_points(const test_outcome &outcome, double duration_s) {
  std::vector<plot_point> points;
  bool started = false;
  double origin_ms = 0.0;  // when the library started the transfer, on the command's clock
  double previous_s = 0.0;
  double previous_mbit = 0.0;
  int slot = 0;
  for (const tick &report : outcome.ticks) {
    if (report.on_test_thread) continue;
    bool last = report.percent >= 100;
    double slot_s = last ? duration_s : slot * SLOT_S;
    ++slot;
    if (!started) {
      // The first report comes at the thread's first wake-up, one slot after the start
      // of the transfer; the time before that went to connecting.
      origin_ms = report.elapsed_ms - SLOT_S * 1000.0;
      started = true;
    }
    // Slot 0 only marks the start: nothing has been counted over no time.
    if (slot_s <= 0.0) continue;
    double seconds = (report.elapsed_ms - origin_ms) / 1000.0;
    double mbit = report.value * slot_s;
    double interval = seconds - previous_s;
    if (interval >= MIN_INTERVAL_S) {
      // The byte count only grows; the floor keeps rounding from showing a negative rate.
      points.push_back({seconds, std::max(0.0, (mbit - previous_mbit) / interval)});
      previous_s = seconds;
      previous_mbit = mbit;
    }
    if (last) break;
  }
  return points;
}

}  // namespace tarvik::cli
