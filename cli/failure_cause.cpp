/*
 * Puts a failed or odd test into words a user can act on. failure_cause picks its branch by the
 * text of the library's error; for connect and name lookup errors it repeats the step over the
 * network and reports what it finds now, while the other branches go by the test kind and the
 * elapsed time. stream_message and stream_cause start from the verdict of a stream_review instead.
 * An empty string means there is nothing to add.
 */
#include "failure_cause.h"

#include <cstdio>
#include <string_view>

#include "resolve.h"

namespace tarvik::cli {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

const char *const NOT_A_SERVER = "is a tarvik server listening there?";

// The server may end a stream before the test does; that is the likely cause when a
// stream that moved data ends before its time.
std::string stream_limit_hint(double ran_ms) {
  return "the server ended the stream after " + seconds_text(ran_ms) +
         ": its limit on stream length (tarvik-server --max-stream-ms, 60 s unless set) "
         "may be shorter than the test; try a shorter --duration";
}

// Connects once more, so the answer describes the server now and not at the moment of the failure;
// this can hold the caller up for the connect timeout.
std::string connect_cause(const session_info &info) {
  std::string reason =
      try_connect(info.test_host(), info.port, DIAGNOSIS_CONNECT_TIMEOUT_MS);
  // An empty reason means that this attempt got through, so the earlier failure has passed.
  if (reason.empty())
    return info.address_label() + " accepts connections again: the server may be overloaded";
  return info.address_label() + ": " + reason;
}

}  // namespace

std::string seconds_text(double ms) {
  char text[32];
  double seconds = ms / 1000.0;
  // Short times get a third decimal: 2 ms gives "0.002 s", which two decimals would show as "0.00
  // s".
  std::snprintf(text, sizeof text, seconds < 0.1 ? "%.3f s" : "%.2f s", seconds);
  return text;
}

std::string failure_cause(const session_info &info, test_kind kind, const test_outcome &outcome) {
  const std::string &message = outcome.error;
  std::string server = info.server_label();
  // Matched by prefix, so that whatever follows these words does not matter; the texts below must
  // match whole, and an unknown one falls through to the empty string.
  if (starts_with(message, "Connect failed") || starts_with(message, "Connect timeout"))
    return connect_cause(info);
  if (message == "DNS resolution failed") {
    resolution found = resolve_host(info.host, address_family::any);
    // A lookup that works this time explains nothing, so no cause is given.
    return found.error.empty() ? "" : info.host + ": " + found.error;
  }
  if (message == "Ping timeout")
    return "no reply to a probe from " + server + " within 2 s: " + NOT_A_SERVER;
  if (message == "Ping send failed")
    return server + " closed the connection before the probe was sent";
  // For a 10000 ms test, early means that it ended before 9500 ms.
  bool early = outcome.elapsed_ms < CUT_SHORT_SHARE * info.duration_ms;
  if (message == "Recv failed") {
    return "the connection from " + server + " broke after " + seconds_text(outcome.elapsed_ms) +
           " of the download: the server reset it, stopped or went away";
  }
  // Must come before the general "Send failed" line below, which would otherwise claim uploads
  // too.
  if (message == "Send failed" && kind == test_kind::upload) {
    if (early) return stream_limit_hint(outcome.elapsed_ms);
    return server + " closed the connection during the upload";
  }
  if (message == "Send failed") return server + " closed the connection before the request was sent";
  return "";
}

std::string stream_message(const session_info &info, test_kind kind, const stream_review &review) {
  std::string server = info.server_label();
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
             seconds_text(info.duration_ms) + ": " + NOT_A_SERVER;
    case stream_verdict::cut_short:
      return "cut short: the stream ran " +
             seconds_text(review.ran_ms) + " of " + seconds_text(info.duration_ms);
  }
  return "";
}

std::string stream_cause(const session_info &info, test_kind, const stream_review &review) {
  if (review.verdict != stream_verdict::cut_short) return "";
  // Checked before the time limit is blamed: a stream that closed after so few bytes points to
  // another kind of server. The count is an estimate held as a double, hence the format without
  // decimals.
  if (review.bytes < TOO_FEW_BYTES) {
    char count[32];
    std::snprintf(count, sizeof count, "%.0f", review.bytes);
    return info.server_label() + " sent " + count +
           " bytes and closed: it does not behave like a tarvik server";
  }
  return stream_limit_hint(review.ran_ms);
}

}  // namespace tarvik::cli
