#include "figures/stream_check.h"

#include <algorithm>
#include <cmath>

namespace tarvik::cli {
namespace {

double bytes_of(double mbps, double ms) { return mbps * 1e6 / 8.0 * ms / 1000.0; }

// A periodic report carries the rate over the time up to its slot, which its percent
// gives; rate times that time is the count of bytes it saw.
double tick_ms(const tick &report, int duration_ms) { return report.percent / 100.0 * duration_ms; }

double tick_bytes(const tick &report, int duration_ms) {
  return bytes_of(report.value, tick_ms(report, duration_ms));
}

// Whether a stream that nearly stopped at report stop moved again (the rule of
// RESUMED_BYTES), and for how long it stood still. From the stop on, each rise of the
// count starts a new span; the first rise that ends a span of RESUMED_QUIET_MS or more
// is the stream moving again (the final figure counts as a report at the test's end).
void mark_resumed(stream_review &review, const test_outcome &outcome, const tick &stop,
                  int duration_ms) {
  double span_ms = tick_ms(stop, duration_ms);
  double level = tick_bytes(stop, duration_ms);
  if (span_ms <= 0.0 || level / (span_ms / 1000.0) >= STALLED_BELOW_BYTES_PER_S) return;
  auto rose = [&](double at_ms, double bytes) {
    if (bytes < level + std::max(RESUMED_BYTES, RESUMED_SHARE * level)) return false;
    if (at_ms - span_ms >= RESUMED_QUIET_MS) {
      review.resumed = true;
      review.quiet_ms = at_ms - span_ms;
      review.ran_ms = span_ms;
      return true;
    }
    span_ms = at_ms;
    level = bytes;
    return false;
  };
  for (const tick &report : outcome.ticks) {
    if (report.on_test_thread || tick_ms(report, duration_ms) <= span_ms) continue;
    if (rose(tick_ms(report, duration_ms), tick_bytes(report, duration_ms))) return;
  }
  rose(duration_ms, review.bytes);
}

}  // namespace

stream_review review_stream(const test_outcome &outcome, int duration_ms) {
  stream_review review;
  // The command's clock runs from before the connection to after the library returns,
  // so a stream that ran its full length never reads below the requested time.
  review.ran_ms = outcome.elapsed_ms;
  if (outcome.elapsed_ms < CUT_SHORT_SHARE * duration_ms) {
    review.bytes = bytes_of(outcome.value, outcome.elapsed_ms);
    review.verdict = outcome.value > 0.0 ? stream_verdict::cut_short : stream_verdict::nothing;
    return review;
  }
  review.bytes = bytes_of(outcome.value, duration_ms);
  if (outcome.value <= 0.0) {
    review.verdict = stream_verdict::nothing;
    return review;
  }
  // The count at the last periodic report of the first half, against the count at the
  // end: what the second half moved, as a rate. Slow start on a long round trip makes
  // the first half small, never the second; tests too short for such a report, or
  // whose first half saw nothing yet, are not judged.
  const tick *half = nullptr;
  for (const tick &report : outcome.ticks) {
    if (!report.on_test_thread && report.percent > 0 && report.percent <= 50) half = &report;
  }
  if (half == nullptr) return review;
  double half_bytes = tick_bytes(*half, duration_ms);
  if (half_bytes <= 0.0) return review;
  double rest_s = (duration_ms - tick_ms(*half, duration_ms)) / 1000.0;
  double rest_bytes = review.bytes - half_bytes;
  if (rest_s <= 0.0 || review.bytes >= STALL_GROWTH * half_bytes ||
      rest_bytes >= STALLED_BELOW_BYTES_PER_S * rest_s)
    return review;
  review.verdict = stream_verdict::stalled;
  // When it nearly stopped: the first report that had most of it.
  const tick *stop = nullptr;
  for (const tick &report : outcome.ticks) {
    if (!report.on_test_thread && tick_bytes(report, duration_ms) >= review.bytes / STALL_GROWTH) {
      stop = &report;
      review.ran_ms = tick_ms(report, duration_ms);
      break;
    }
  }
  review.ran_ms = std::min(review.ran_ms, static_cast<double>(duration_ms));
  if (stop != nullptr) mark_resumed(review, outcome, *stop, duration_ms);
  return review;
}

std::optional<partial_stream> partial_figure(const test_outcome &outcome, int duration_ms) {
  const tick *last = nullptr;
  for (const tick &report : outcome.ticks) {
    if (!report.on_test_thread && report.value > 0.0 && report.percent > 0) last = &report;
  }
  if (last == nullptr) return std::nullopt;
  partial_stream part;
  part.mbps = last->value;
  part.ran_ms = tick_ms(*last, duration_ms);
  part.bytes = tick_bytes(*last, duration_ms);
  return part;
}

std::optional<partial_ping> partial_ping_figure(const test_outcome &outcome) {
  partial_ping part;
  double sum_ms = 0.0;
  double differences_ms = 0.0;
  double previous_end = 0.0;
  double previous_ms = -1.0;
  for (const tick &report : outcome.ticks) {
    if (!report.on_test_thread) continue;
    double probe_ms = report.elapsed_ms - previous_end;
    previous_end = report.elapsed_ms;
    sum_ms += probe_ms;
    if (previous_ms >= 0.0) differences_ms += std::fabs(probe_ms - previous_ms);
    previous_ms = probe_ms;
    ++part.probes;
  }
  if (part.probes == 0) return std::nullopt;
  part.mean_ms = sum_ms / part.probes;
  part.jitter_ms = part.probes > 1 ? differences_ms / (part.probes - 1) : 0.0;
  return part;
}

}  // namespace tarvik::cli
