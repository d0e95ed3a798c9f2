// What a finished connection was and how it ended, as values, with the words the
// server's log and metrics print for them. Programs compare the values; only the
// writers of the log and the metrics turn them into words.
#ifndef TARVIK_SERVER_CORE_CONNECTION_KINDS_H
#define TARVIK_SERVER_CORE_CONNECTION_KINDS_H

#include <cstddef>

namespace tarvik::server {

// The exchange a connection's request chose; `none` when no valid request came.
enum class exchange_kind { probe, download, upload, none };

inline constexpr std::size_t EXCHANGE_KINDS = static_cast<std::size_t>(exchange_kind::none) + 1;

// "probe", "download", "upload", "none": the word of the log and of the metrics' label.
constexpr const char *exchange_word(exchange_kind kind) {
  switch (kind) {
    case exchange_kind::probe:
      return "probe";
    case exchange_kind::download:
      return "download";
    case exchange_kind::upload:
      return "upload";
    case exchange_kind::none:
      break;
  }
  return "none";
}

// How a connection ended. `error` stays last: the count of kinds is taken from it.
enum class end_kind {
  done,                // the exchange as the protocol has it: a download ends when its
                       // client goes away, an upload when its client closes
  ended,               // an upload that its client ended with a reset, throwing away
                       // what it still had queued: as normal an end as `done`
  closed,              // the client closed before its exchange was complete
  reset,               // the client reset before its exchange was complete
  invalid,             // unknown first byte
  excess,              // a probe client that sent more after its request
  timeout,             // no full request in time, or a probe client that did not close
                       // after the reply
  stalled,             // a stream that delivered less than the stall floor in a check
  stream_limit,        // a stream that reached the longest a stream may last
  limit_total,         // refused at accept: the connection limit
  limit_per_address,   // refused at accept: the per-address limit
  limit_per_network,   // refused at accept: the limit of an IPv6 /48
  limit_queue_budget,  // a download refused at once: the budget of queued stream data
                       // is full
  evicted,             // closed while still waiting for its request, or for its client
                       // to close after a probe reply, to make room for a newcomer at a
                       // connection limit
  stopped,             // the server stopped
  error,               // any other socket error
};

inline constexpr std::size_t END_KINDS = static_cast<std::size_t>(end_kind::error) + 1;

// The end as the log and the metrics print it: the enumerator's own name.
constexpr const char *end_word(end_kind end) {
  switch (end) {
    case end_kind::done:
      return "done";
    case end_kind::ended:
      return "ended";
    case end_kind::closed:
      return "closed";
    case end_kind::reset:
      return "reset";
    case end_kind::invalid:
      return "invalid";
    case end_kind::excess:
      return "excess";
    case end_kind::timeout:
      return "timeout";
    case end_kind::stalled:
      return "stalled";
    case end_kind::stream_limit:
      return "stream_limit";
    case end_kind::limit_total:
      return "limit_total";
    case end_kind::limit_per_address:
      return "limit_per_address";
    case end_kind::limit_per_network:
      return "limit_per_network";
    case end_kind::limit_queue_budget:
      return "limit_queue_budget";
    case end_kind::evicted:
      return "evicted";
    case end_kind::stopped:
      return "stopped";
    case end_kind::error:
      break;
  }
  return "error";
}

// A connection turned away by a limit before it was served (the four limit_ ends).
// The server's events already report these, throttled, so a log may leave them out.
constexpr bool refused_by_limit(end_kind end) {
  return end == end_kind::limit_total || end == end_kind::limit_per_address ||
         end == end_kind::limit_per_network || end == end_kind::limit_queue_budget;
}

}  // namespace tarvik::server

#endif
