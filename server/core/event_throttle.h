// Keeps a flood of the same operator event (say, a client hammering the connection
// limit) from flooding the log: at most one report per interval, with a count of what
// was left out in between. And how a worker's thread hands an event to the listener.
#ifndef TARVIK_SERVER_CORE_EVENT_THROTTLE_H
#define TARVIK_SERVER_CORE_EVENT_THROTTLE_H

#include <cstdint>
#include <functional>
#include <string>

#include "server_clock.h"
#include "server_config.h"

namespace tarvik::server {

class event_throttle {
 public:
  explicit event_throttle(time_ns interval = NS_PER_S) : interval_(interval) {}

  // True when this occurrence should be reported; *left_out then holds how many were
  // skipped since the last report.
  bool report(time_ns now, std::uint64_t *left_out) {
    if (reported_once_ && now - last_ < interval_) {
      ++skipped_;
      return false;
    }
    reported_once_ = true;
    last_ = now;
    *left_out = skipped_;
    skipped_ = 0;
    return true;
  }

 private:
  time_ns interval_;
  time_ns last_ = 0;
  bool reported_once_ = false;
  std::uint64_t skipped_ = 0;
};

// A report's text with the count of those left out since the last one, if any.
inline std::string with_left_out(std::string text, std::uint64_t left_out) {
  if (left_out > 0) {
    text += " (" + std::to_string(left_out) + " more since the last report)";
  }
  return text;
}

// Hands the event to `listener`; the text is only made when someone listens.
template <typename make_text>
void send_event(const std::function<void(const server_event &)> *listener, event_kind kind,
                const make_text &make) {
  if (listener == nullptr || !*listener) {
    return;
  }
  try {
    (*listener)(server_event{kind, make()});
  } catch (...) {
    // A throwing log callback must not take the worker down.
  }
}

// An event sent at most once a second through its throttle, with the count of those
// left out since the last one; the text is only made when it is sent.
template <typename make_text>
void send_throttled(const std::function<void(const server_event &)> *listener,
                    event_throttle &throttle, event_kind kind, time_ns now, const make_text &make) {
  std::uint64_t left_out = 0;
  if (throttle.report(now, &left_out)) {
    send_event(listener, kind, [&] { return with_left_out(make(), left_out); });
  }
}

}  // namespace tarvik::server

#endif
