#include "figures/loaded_latency.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "client_limits.h"
#include "record/probe_limits.h"

namespace tarvik::cli {
namespace {

// From the best grade to the worst, each with the increase it stays below.
struct grade_bound {
  const char *grade;
  double below_ms;
};
constexpr grade_bound GRADES[] = {
    {"A+", 5.0}, {"A", 30.0}, {"B", 60.0}, {"C", 200.0}, {"D", 400.0}};
constexpr const char *WORST_GRADE = "F";

// The position in GRADES, so a higher rank is worse: "A+" is 0 and "D" is 4. "F" is not in the
// table and gets 5 by running off its end.
int grade_rank(const char *grade) {
  int rank = 0;
  for (const grade_bound &g : GRADES) {
    if (std::strcmp(g.grade, grade) == 0) return rank;
    ++rank;
  }
  return rank;
}

// Failed probes are left out, so the result can be empty even when there are samples.
std::vector<double> passed_times(const std::vector<probe_sample> &samples, bool connect) {
  std::vector<double> times;
  for (const probe_sample &s : samples) {
    if (s.ok) times.push_back(connect ? s.connect_ms : s.reply_ms);
  }
  return times;
}

// The round trips under load that the figures are of (loaded_time), of the probes that
// have one.
std::vector<double> loaded_times(const std::vector<probe_sample> &samples) {
  std::vector<double> times;
  for (const probe_sample &s : samples) {
    if (std::optional<double> t = loaded_time(s)) times.push_back(*t);
  }
  return times;
}

// When a probe's value joined the stream's queue, on the test's clock: the request of
// a probe whose connection stood in time, the set-up of a late one or of one that never
// connected.
double joined_queue_ms(const probe_sample &s) {
  return s.late || s.connect_ms <= 0.0 ? s.elapsed_ms : s.elapsed_ms + s.connect_ms;
}

struct timed_value {
  double at_ms;  // when it joined the queue
  double value;
  double weight = 0.0;
};

// The p-th percentile of the values, each weighted by the stretch of the test it stands
// for: half the way to the values that joined the queue before and after it (the first
// and the last the whole way to their one neighbour). A value's place is the middle of
// its weight among the values in order; the percentile interpolates between places, so
// that values evenly apart in time give percentile() of them.
std::optional<double> time_weighted_percentile(std::vector<timed_value> values, double p) {
  const std::size_t n = values.size();
  if (n < 3) {
    std::vector<double> plain;
    for (const timed_value &v : values) plain.push_back(v.value);
    return percentile(plain, p);
  }
  std::stable_sort(values.begin(), values.end(),
                   [](const timed_value &a, const timed_value &b) { return a.at_ms < b.at_ms; });
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double before = values[i == 0 ? 1 : i].at_ms - values[i == 0 ? 0 : i - 1].at_ms;
    const double after =
        values[i + 1 == n ? n - 1 : i + 1].at_ms - values[i + 1 == n ? n - 2 : i].at_ms;
    values[i].weight = (before + after) / 2.0;
    total += values[i].weight;
  }
  // All at one moment: each stands for as much as the others.
  if (total <= 0.0) {
    for (timed_value &v : values) v.weight = 1.0;
  }
  std::stable_sort(values.begin(), values.end(),
                   [](const timed_value &a, const timed_value &b) { return a.value < b.value; });
  std::vector<double> places;
  double below = 0.0;
  for (const timed_value &v : values) {
    places.push_back(below + v.weight / 2.0);
    below += v.weight;
  }
  const double wanted =
      places.front() + std::clamp(p, 0.0, 100.0) / 100.0 * (places.back() - places.front());
  std::size_t high = 1;
  while (high + 1 < n && places[high] < wanted) ++high;
  const double span = places[high] - places[high - 1];
  const double share = span > 0.0 ? std::clamp((wanted - places[high - 1]) / span, 0.0, 1.0) : 1.0;
  return values[high - 1].value + (values[high].value - values[high - 1].value) * share;
}

std::vector<timed_value> loaded_values(const std::vector<probe_sample> &samples) {
  std::vector<timed_value> values;
  for (const probe_sample &s : samples) {
    if (std::optional<double> t = loaded_time(s)) values.push_back({joined_queue_ms(s), *t});
  }
  return values;
}

bool within_margin(double value, double reference) {
  return value <= reference * EMPTY_MARGIN_FACTOR + EMPTY_MARGIN_MS;
}

}  // namespace

std::optional<double> loaded_time(const probe_sample &s) {
  if (s.late) {
    const bool counts = s.ok || s.fault == error_kind::timeout;
    return counts && s.connect_ms > 0.0 ? std::optional<double>(s.connect_ms) : std::nullopt;
  }
  if (s.ok) return s.reply_ms;
  if (s.fault != error_kind::timeout) return std::nullopt;
  if (s.limit_ms > 0.0) return s.limit_ms;
  const bool connected = s.connect_ms > 0.0;
  return connected ? tarvik::PING_RECV_TIMEOUT_S * 1000.0 : tarvik::CONNECT_TIMEOUT_MS;
}

// Takes its own copy, because sorting would otherwise reorder the caller's values.
std::optional<double> percentile(std::vector<double> values, double p) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  // For 10, 20, 30, 40 and p = 90 the rank is 0.9 * 3 = 2.7, so the result lies 0.7 of the way
  // from 30 to 40: 37.
  double rank = std::clamp(p, 0.0, 100.0) / 100.0 * static_cast<double>(values.size() - 1);
  auto low = static_cast<std::size_t>(std::floor(rank));
  // At p = 100, or with a single value, low is already the last index and low + 1 would read past
  // the end.
  std::size_t high = std::min(low + 1, values.size() - 1);
  return values[low] + (values[high] - values[low]) * (rank - static_cast<double>(low));
}

probe_counts count_probes(const std::vector<probe_sample> &samples) {
  probe_counts counts;
  counts.made = static_cast<int>(samples.size());
  for (const probe_sample &s : samples) counts.failed += s.ok ? 0 : 1;
  return counts;
}

std::optional<double> idle_round_trip(const std::vector<probe_sample> &samples) {
  return percentile(passed_times(samples, false), 50.0);
}

std::optional<double> setup_median(const std::vector<probe_sample> &samples) {
  return percentile(passed_times(samples, true), 50.0);
}

std::optional<double> idle_setup_apart(const std::vector<probe_sample> &samples) {
  std::optional<double> setup = setup_median(samples);
  std::optional<double> reply = idle_round_trip(samples);
  if (!setup || !reply || *setup >= *reply / 2.0 || *reply - *setup <= 5.0) return std::nullopt;
  return setup;
}

loaded_figures loaded_figures_of(const std::vector<probe_sample> &all,
                                 std::optional<double> idle_ms) {
  loaded_figures f;
  std::vector<probe_sample> samples;
  std::vector<probe_sample> ramp;
  for (const probe_sample &s : all) (s.ramp ? ramp : samples).push_back(s);
  f.ramp_counts = count_probes(ramp);
  f.ramp_median_ms = percentile(loaded_times(ramp), 50.0);
  f.counts = count_probes(samples);
  const std::vector<timed_value> values = loaded_values(samples);
  f.median_ms = time_weighted_percentile(values, 50.0);
  f.p90_ms = time_weighted_percentile(values, 90.0);
  f.connect_median_ms = percentile(passed_times(samples, true), 50.0);
  if (f.median_ms && *f.median_ms > 0.0) f.rpm = 60000.0 / *f.median_ms;
  if (f.median_ms && idle_ms) {
    f.increase_ms = *f.median_ms - *idle_ms;
    f.grade = bufferbloat_grade(*f.increase_ms);
  }
  return f;
}

std::vector<probe_sample> probes_under_load(const std::vector<probe_sample> &samples, double end_ms,
                                            bool setups_count) {
  std::vector<probe_sample> kept;
  for (const probe_sample &s : samples) {
    if (s.elapsed_ms > end_ms) continue;
    probe_sample probe = s;
    probe.late = s.connect_ms > 0.0 && s.elapsed_ms + s.connect_ms > end_ms;
    if (!probe.late || setups_count) kept.push_back(probe);
  }
  return kept;
}

bool loaded_probe_due(double now_ms, double last_setup_ms, int duration_ms, bool setups_count) {
  const double request_ms = setups_count ? now_ms : now_ms + last_setup_ms;
  return request_ms <= static_cast<double>(duration_ms);
}

double loaded_ramp_ms(int duration_ms) {
  return std::min(LOADED_RAMP_MS, static_cast<double>(duration_ms) / 4.0);
}

double loaded_probe_gap_ms(double rate_mbps, int duration_ms) {
  double widest =
      (static_cast<double>(duration_ms) - loaded_ramp_ms(duration_ms)) / MIN_LOADED_PROBES;
  widest = std::max(widest, static_cast<double>(PROBE_INTERVAL_MS));
  if (rate_mbps <= 0.0) return widest;
  const double probe_bits = PROBE_WIRE_BYTES * 8.0;
  const double share_ms = probe_bits / (PROBE_SHARE * rate_mbps * 1e6) * 1000.0;
  const double most_ms = probe_bits / (PROBE_SHARE_MAX * rate_mbps * 1e6) * 1000.0;
  const double wanted_ms =
      (static_cast<double>(duration_ms) - loaded_ramp_ms(duration_ms)) / WANTED_LOADED_PROBES;
  const double budget_ms = std::min(share_ms, std::max(most_ms, wanted_ms));
  return std::clamp(budget_ms, static_cast<double>(PROBE_INTERVAL_MS), widest);
}

bool loaded_ramp_probe(double gap_ms, double ramp_ms) { return gap_ms <= ramp_ms; }

double loaded_next_gap_ms(double now_ms, double gap_ms, int duration_ms) {
  const double fastest = static_cast<double>(PROBE_INTERVAL_MS);
  gap_ms = std::max(gap_ms, fastest);
  const double end_ms = static_cast<double>(duration_ms);
  if (now_ms + gap_ms <= end_ms) return gap_ms;
  const double to_last_ms = end_ms - LOADED_LAST_START_MS - now_ms;
  if (to_last_ms >= std::max(gap_ms / 2.0, fastest)) return to_last_ms;
  return gap_ms;
}

probe_limits loaded_probe_limits(double deepest_ms, double left_ms) {
  probe_limits limits;  // the library's
  const double whole_ms =
      std::min(std::max(0.0, left_ms + LOADED_HOLD_MS), 2.0 * LOADED_LIMIT_MAX_MS);
  // The set-up leaves the reply at least the library's limit within the whole.
  const double connect_ms =
      std::min({LOADED_LIMIT_FACTOR * deepest_ms, static_cast<double>(LOADED_LIMIT_MAX_MS),
                whole_ms - limits.reply_ms});
  limits.connect_ms = std::max(limits.connect_ms, static_cast<int>(std::ceil(connect_ms)));
  limits.reply_per_setup = LOADED_LIMIT_FACTOR;
  limits.whole_ms = static_cast<int>(std::ceil(whole_ms));
  return limits;
}

bool line_emptied(const std::vector<probe_sample> &ended, std::optional<double> idle_ms) {
  const probe_sample *before = nullptr;
  for (const probe_sample &s : ended) {
    if (!s.ok) {
      before = nullptr;
      continue;
    }
    if (idle_ms && within_margin(s.reply_ms, *idle_ms)) return true;
    if (!idle_ms && before != nullptr && within_margin(s.reply_ms, before->reply_ms) &&
        within_margin(before->reply_ms, s.reply_ms))
      return true;
    before = &s;
  }
  return false;
}

const char *bufferbloat_grade(double increase_ms) {
  for (const grade_bound &g : GRADES) {
    // The bounds are exclusive and tried in rising order: 29.9 ms is an "A", exactly 30 ms a "B".
    if (increase_ms < g.below_ms) return g.grade;
  }
  return WORST_GRADE;
}

const char *worst_grade(const run_result &run) {
  // A run cut off by an interrupt has not measured what a grade judges.
  if (!run.loaded_latency || run.status == run_status::cancelled) return nullptr;
  // Without a passed idle probe this is empty, no direction gets a grade, and the result is
  // nullptr.
  std::optional<double> idle = idle_round_trip(run.idle_probes);
  const char *worst = nullptr;
  for (test_kind kind : {test_kind::download, test_kind::upload}) {
    const test_outcome &outcome = run.of(kind);
    if (!outcome.ran || outcome.cancelled) continue;
    const char *grade = loaded_figures_of(outcome.probes, idle).grade;
    if (grade != nullptr && (worst == nullptr || grade_rank(grade) > grade_rank(worst)))
      worst = grade;
  }
  return worst;
}

}  // namespace tarvik::cli
