#include "network/failure_diagnosis.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "client_limits.h"
#include "network/latency_probe.h"
#include "network/library_failure.h"
#include "network/resolve.h"
#include "record/text_format.h"
#include "wire_protocol.h"

namespace tarvik::cli {
namespace {

const char *const NOT_A_SERVER = "is a tarvik server listening there?";
const char *const TURNED_AWAY =
    "turned the connection away at once: the server is at one of its limits (busy) or "
    "refuses this address";

// The server may end a stream before the test does, at the limit its operator set.
std::string stream_limit_hint() {
  return "a limit on stream length (tarvik-server --max-stream-ms, " +
         whole_seconds_text(DEFAULT_STREAM_LIMIT_MS) +
         " unless set) ends streams there; try a shorter --duration";
}

// True when the library's failed probe ended well before the reply's time-out: the
// time from the last probe that it reported (or the test's start) to its failure.
bool failed_probe_ended_early(const test_outcome &outcome) {
  double last = 0.0;
  for (const tick &report : outcome.ticks) {
    if (report.on_test_thread) last = report.elapsed_ms;
  }
  return outcome.elapsed_ms - last < PING_RECV_TIMEOUT_S * 1000.0 / 2.0;
}

// What a probe of the command's own finds at the server now.
std::optional<probe_sample> probe_now(const session_info &info) {
  const probe_address to = resolve_probe_address(info.test_host(), info.port);
  // Nothing comes back in two cases that the callers cannot tell apart: the host did not resolve,
  // or the exchange was interrupted. Both callers then go on without the probe's evidence.
  if (!to.endpoint) return std::nullopt;
  // The -1 stands for no wake-up descriptor, since no prober thread is involved; only the
  // interrupt can end this exchange early. The origin affects nothing but elapsed_ms, which the
  // diagnosis does not read.
  return probe_exchange(*to.endpoint, -1, std::chrono::steady_clock::now());
}

// After a stream ended badly: whether anything still listens there.
std::string still_there(const session_info &info) {
  error_kind kind = error_kind::none;
  std::string reason = try_connect(info.test_host(), info.port, CONNECT_TIMEOUT_MS, &kind);
  if (reason.empty() || kind == error_kind::cancelled) return "";
  if (kind == error_kind::refused) return "; nothing listens there now: the server has stopped";
  return "; it no longer accepts connections (" + reason + ")";
}

}  // namespace

diagnosis probe_diagnosis(const session_info &info, const probe_sample &probe,
                          error_kind when_fine) {
  std::string server = info.address_label();
  diagnosis d;
  d.kind = probe.ok ? when_fine : probe.fault;
  const bool ended = probe.fault == error_kind::closed || probe.fault == error_kind::reset;
  if (probe.ok) {
    d.cause = server + " answers probes again: the server may be overloaded";
  } else if (probe.fault == error_kind::protocol) {
    d.cause = server + ": " + probe.error + ": it is not a tarvik server";
  } else if (ended && probe.at_once && probe_answered_before(info)) {
    d.kind = error_kind::turned_away;
    d.cause = server + " " + TURNED_AWAY;
  } else if (ended && probe.at_once) {
    // Never answered here: a refusal, or a peer that takes no probes.
    d.cause = server + ": " + probe.error +
              ": turned away at once (a tarvik server at one of its limits does that), or " +
              NOT_A_SERVER;
  } else if (ended) {
    // The probe's words say after how long.
    d.cause = server + ": " + probe.error + ": " + NOT_A_SERVER;
  } else if (probe.fault == error_kind::timeout) {
    d.cause = server + ": " + probe.error + ": the server stopped answering, or " + NOT_A_SERVER;
  } else {
    d.cause = server + ": " + probe.error;
  }
  return d;
}

bool probe_answered_before(const session_info &info) {
  const probe_address to = resolve_probe_address(info.test_host(), info.port);
  return to.endpoint && answered_before(*to.endpoint);
}

namespace {

diagnosis connect_diagnosis(const session_info &info, error_kind when_fine) {
  error_kind kind = error_kind::none;
  std::string reason = try_connect(info.test_host(), info.port, CONNECT_TIMEOUT_MS, &kind);
  diagnosis d;
  if (reason.empty()) {
    d.cause = info.address_label() + " accepts connections again: the server may be overloaded";
    d.kind = when_fine;
    return d;
  }
  d.cause = info.address_label() + ": " + reason;
  d.kind = kind == error_kind::other || kind == error_kind::none ? when_fine : kind;
  return d;
}

}  // namespace

std::string seconds_text(double ms) {
  char text[32];
  double seconds = ms / 1000.0;
  // Below a tenth of a second two decimals would lose most of the figure, so a third is added: 2
  // ms gives "0.002 s" and 1000 ms gives "1.00 s".
  std::snprintf(text, sizeof text, seconds < 0.1 ? "%.3f s" : "%.2f s", seconds);
  return text;
}

bool matches_stream_limit(double ran_ms, std::optional<double> ping_ms) {
  // The end is seen from a little before the whole second (the command's clock and the
  // server's start apart) to a round trip or so after it.
  constexpr double EARLY_MS = 50.0;
  constexpr double LATE_MS = 150.0;
  double late = LATE_MS + (ping_ms ? *ping_ms : 0.0);
  // Adding the early margin before rounding down lets an end just short of a whole second count
  // for that second: 9980 ms gives 10000, while 9900 ms gives 9000 and then fails the test below
  // for being 900 ms late.
  double whole = std::floor((ran_ms + EARLY_MS) / 1000.0) * 1000.0;
  // The lower bound keeps a stream that ended almost at once from matching a limit of zero
  // seconds. With a 20 ms ping the window after 10000 ms is 170 ms, so 10160 ms matches and 10180
  // ms does not; without a ping it is 150 ms and neither does.
  return whole >= 1000.0 && ran_ms <= whole + late;
}

diagnosis diagnose_failure(const session_info &info, test_kind kind, const test_outcome &outcome) {
  std::string server = info.address_label();
  diagnosis d;
  // The kind the message tells (first_kind) where a look at the server adds nothing
  // to it, or only when that look finds the server fine again.
  const library_failure failure = library_failure_of(outcome.error);
  switch (failure) {
    case library_failure::invalid_host:
    case library_failure::invalid_duration:
      d.kind = first_kind(failure);
      return d;
    case library_failure::dns_failed: {
      d.kind = first_kind(failure);
      resolution found = resolve_host(info.host, address_family::any);
      if (!found.error.empty()) d.cause = info.host + ": " + found.error;
      return d;
    }
    case library_failure::connect_timeout:
      return connect_diagnosis(info, first_kind(failure));
    case library_failure::connect_failed:
      // Connecting again, the command sees whether it is a refusal; when it connects
      // now, the failure has no kind of its own.
      return connect_diagnosis(info, error_kind::other);
    case library_failure::ping_timeout:
    case library_failure::ping_send_failed: {
      std::optional<probe_sample> probe = probe_now(info);
      if (!probe) return d;
      if (probe->ok && failed_probe_ended_early(outcome)) {
        // The library's probe ended without a reply long before its time-out, and the
        // server answers the next one: it turned that connection away.
        d.kind = error_kind::turned_away;
        d.cause = server + " " + TURNED_AWAY + "; it answers probes again";
        return d;
      }
      return probe_diagnosis(info, *probe, first_kind(failure));
    }
    case library_failure::recv_failed:
      d.kind = first_kind(failure);
      d.cause = server + " reset the connection after " + seconds_text(outcome.elapsed_ms) +
                " of the download, before any data came" + still_there(info);
      return d;
    case library_failure::send_failed:
      d.kind = first_kind(failure);
      d.cause = server + " closed the connection after " + seconds_text(outcome.elapsed_ms) +
                (kind == test_kind::upload ? ", before it took any data" : ", before the request") +
                still_there(info);
      return d;
    case library_failure::cancelled:
    case library_failure::unknown:
      return d;
  }
  return d;
}

namespace {

// How long the look at the server after a stall may keep probing: what a queue of several
// seconds at its rate takes to drain, with a probe's two passes through it. A stream
// that overflowed a deep queue leaves it full when it ends, and a probe made at once
// would wait behind it and fail, as one to a server that is gone does.
constexpr int STALL_RECHECK_LIMIT_MS = 10000;
constexpr int STALL_RECHECK_GAP_MS = 200;
constexpr int STALL_RECHECK_MAX_PROBES = 16;

// A probe of the command's own, again and again until one is answered, or the limit
// ends the look: the last probe made, nothing when none could be made (or an
// interrupt came).
std::optional<probe_sample> probe_until_answered(const session_info &info) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(STALL_RECHECK_LIMIT_MS);
  std::optional<probe_sample> probe;
  for (int made = 0; made < STALL_RECHECK_MAX_PROBES; ++made) {
    probe = probe_now(info);
    if (!probe || probe->ok) return probe;
    if (std::chrono::steady_clock::now() + std::chrono::milliseconds(STALL_RECHECK_GAP_MS) >= limit)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(STALL_RECHECK_GAP_MS));
  }
  return probe;
}

}  // namespace

stream_end::stall stalled_by(const session_info &info, const std::vector<probe_sample> &probes,
                             double stopped_ms) {
  bool went_silent = false;
  bool probed = false;
  for (const probe_sample &probe : probes) {
    if (probe.elapsed_ms < stopped_ms) continue;
    probed = true;
    if (!probe.ok) went_silent = true;
    // Answered after a probe had failed: the path carries probes.
    if (probe.ok && went_silent) return stream_end::stall::server;
  }
  if (probed && !went_silent) return stream_end::stall::server;
  std::optional<probe_sample> now = probe_until_answered(info);
  if (!now || !now->ok) return stream_end::stall::server;
  return probed ? stream_end::stall::path : stream_end::stall::server_or_path;
}

namespace {

const char *stall_text(stream_end::stall by, bool down) {
  switch (by) {
    case stream_end::stall::path:
      return ": the path stopped carrying data (the probes made meanwhile went unanswered, "
             "and the server answers probes again)";
    case stream_end::stall::server_or_path:
      return down ? ": the server stopped sending, or the path stopped carrying data (the "
                    "server answers probes now)"
                  : ": the server stopped taking it, or the path stopped carrying data (the "
                    "server answers probes now)";
    case stream_end::stall::server:
      break;
  }
  return down ? ": the server stopped sending" : ": the server stopped taking it";
}

}  // namespace

std::string resumed_note(const stream_review &review) {
  return "no data for " + seconds_text(review.quiet_ms) + " from " + seconds_text(review.ran_ms) +
         ", then it moved again: a deep queue on a slow line";
}

std::string stream_message(const session_info &info, test_kind kind, const stream_end &end) {
  const stream_review &review = end.review;
  std::string server = info.address_label();
  bool down = kind == test_kind::download;
  switch (review.verdict) {
    case stream_verdict::full:
      return "";
    case stream_verdict::nothing:
      return down ? "no data from " + server + ": " + NOT_A_SERVER
                  : "no data taken by " + server + ": " + NOT_A_SERVER;
    case stream_verdict::stalled:
      return (down ? "the data from " + server : "the data to " + server) +
             " nearly stopped after the first " + seconds_text(review.ran_ms) + " of " +
             seconds_text(info.duration_ms) + stall_text(end.stalled_by, down);
    case stream_verdict::cut_short:
      return "cut short: the stream ran " + seconds_text(review.ran_ms) + " of " +
             seconds_text(info.duration_ms);
  }
  return "";
}

diagnosis diagnose_stream(const session_info &info, test_kind, const stream_end &end) {
  const stream_review &review = end.review;
  std::string server = info.address_label();
  diagnosis d;
  switch (review.verdict) {
    case stream_verdict::full:
      d.kind = error_kind::none;
      return d;
    case stream_verdict::nothing:
      d.kind = error_kind::no_data;
      return d;
    case stream_verdict::stalled:
      d.kind = error_kind::stalled;
      return d;
    case stream_verdict::cut_short:
      break;
  }
  if (review.bytes < TOO_FEW_BYTES) {
    d.kind = error_kind::protocol;
    char count[32];
    std::snprintf(count, sizeof count, "%.0f", review.bytes);
    d.cause =
        server + " sent " + count + " bytes and closed: it does not behave like a tarvik server";
    if (std::optional<probe_sample> probe = probe_now(info); probe && probe->http)
      d.cause = server + " answers as a web server (HTTP) does: it is not a tarvik server";
    return d;
  }
  d.kind = error_kind::cut_short;
  d.cause = server + (end.reset ? " reset" : " closed") + " the connection after " +
            seconds_text(review.ran_ms);
  if (matches_stream_limit(review.ran_ms, end.ping_ms)) d.cause += ": " + stream_limit_hint();
  d.cause += still_there(info);
  return d;
}

}  // namespace tarvik::cli
