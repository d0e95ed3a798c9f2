// Who gets a place at the connection limits, one per worker: at a limit, which of the
// worker's connections gives its place to a newcomer (its oldest idle one, or its
// quietest stream), when a newcomer is admitted ahead of an eviction asked of another
// worker through the eviction board, which stream's request takes a place among the
// streams, and what the worker tells the others of its idle connections and quiet
// streams. The worker calls it at a few named moments (a connection accepted and
// opened, a request waiting, the board's descriptor, the quiet count's deadline, a
// change in its time-out lists, a close) and does what it decides; the policy sees the
// worker only through a worker_view.
#ifndef TARVIK_SERVER_CORE_ADMISSION_POLICY_H
#define TARVIK_SERVER_CORE_ADMISSION_POLICY_H

#include <sys/socket.h>

#include <cstddef>
#include <functional>
#include <string>

#include "admission.h"
#include "connection.h"
#include "deadlines.h"
#include "event_throttle.h"
#include "eviction_board.h"
#include "intrusive_list.h"
#include "server_clock.h"
#include "server_config.h"
#include "worker_counts.h"

namespace tarvik::server {

// What the policy sees of its worker: the time-out lists (in the order of their
// deadlines) and the steps it may ask of it.
struct worker_view {
  const deadlines *timers = nullptr;
  // Reports and closes the connection.
  std::function<void(connection &, end_kind, time_ns)> close;
  // Serves a connection whose request waits: it may close, or begin its exchange.
  std::function<void(connection &, time_ns)> serve;
  // Counts again what a download counted in the queue budget holds, so that what its
  // client took is known now.
  std::function<void(connection &, time_ns)> recount;
};

// The policy's answer for a newcomer.
struct admit_decision {
  admit_verdict verdict = admit_verdict::over_total;
  admission_ticket ticket;
  // Admitted a little beyond the connection limit while another worker evicts one of
  // its connections for it.
  bool ahead = false;
  // Refused: counted and reported already; the end its record carries.
  end_kind end = end_kind::limit_total;
};

class admission_policy {
 public:
  struct settings {
    limits limit;
    admission *admit = nullptr;
    worker_counts *counts = nullptr;  // the worker's own
    eviction_board *board = nullptr;  // shared by all workers; none: each evicts its own only
    std::size_t index = 0;            // the worker's place on the board
    const std::function<void(const server_event &)> *on_event = nullptr;
  };

  admission_policy(const settings &given, worker_view view);
  admission_policy(const admission_policy &) = delete;
  admission_policy &operator=(const admission_policy &) = delete;

  // A newcomer accepted from `peer`: admitted (in its own place, in the place of a
  // connection evicted for it, or ahead of an eviction asked of another worker), or
  // refused, the refusal counted before the client can see the close.
  admit_decision on_accept(const sockaddr_storage &peer, time_ns now);
  // The newcomer's connection, opened in the pool as the decision said.
  void on_opened(connection &c, const admit_decision &decision);
  // A connection whose request has become readable before its exchange began: false
  // when it was refused (and closed).
  bool on_request_waiting(connection &c, time_ns now);
  // The eviction board's descriptor was readable (and has been quieted): evicts what
  // the other workers asked of this one, oldest idle first, while it has any, and takes
  // the answers to its own requests.
  void on_board(time_ns now);
  // When the streams are to be counted again for the other workers' hint; -1: not now.
  time_ns next_quiet_count() const;
  // Counts the streams that moved nothing for QUIET_STREAM, and those that moved nothing
  // for QUIET_FROM_CROWD from a source holding two or more, for the other workers.
  void on_quiet_count(time_ns now);
  // The worker's time-out lists changed: tells the other workers how many of its
  // connections may be idle.
  void on_idle_changed();
  // The connection is closing (it is off the time-out lists already).
  void on_close(connection &c);

  // Connections looked at, in each list, for one to evict at a limit.
  static constexpr std::size_t EVICTION_SEARCH = 4096;

 private:
  // The limit a verdict is about: its name in reports, its size, its counts and the
  // end of the connections it turns away.
  struct limit_hit {
    const char *name;
    int size;
    std::atomic<std::uint64_t> *refused;
    std::atomic<std::uint64_t> *evicted;
    end_kind end;
    event_throttle *events;
  };
  limit_hit hit_of(admit_verdict verdict);
  // Counts a refusal and reports it, at most once a second.
  void count_refusal(const sockaddr_storage &peer, admit_verdict verdict, time_ns now);
  void report_eviction(const connection &victim, admit_verdict verdict, const std::string &newcomer,
                       time_ns now);

  // At a limit, closes this worker's oldest unproductive connection (still waiting for
  // its request, or for its client to close after a probe reply) that counts against
  // the same limit as the newcomer, and gives its place to the newcomer: the verdict
  // for the newcomer, the one given when there is none to evict.
  admit_verdict evict_for(const sockaddr_storage &peer, admit_verdict verdict,
                          admission_ticket *ticket, time_ns now);
  // At the total limit, a connection accepted less than IDLE_GRACE ago is taken for a
  // newcomer whose source holds another connection or more only where the connection's
  // source holds `crowd_at_least` (as for streams): a crowd that comes back at once
  // cannot take the place of an honest client whose request is still on its way, and a
  // client that holds nothing yet still takes the place of any idle one.
  connection *oldest_unproductive(const sockaddr_storage &peer, admit_verdict verdict, time_ns now,
                                  int crowd_at_least = -1);
  // How long a newly accepted connection waits for its request before any newcomer may
  // take its place: its request comes a moment after the handshake.
  static constexpr time_ns IDLE_GRACE = 200 * NS_PER_MS;
  // What `crowd_at_least` is for a newcomer whose source holds one connection or none.
  static constexpr int FEW_HELD_AT_LEAST = 4;
  // A `crowd_at_least` that no source holds: only connections past IDLE_GRACE go.
  static constexpr int NONE_YOUNG = 1 << 30;
  // With none idle: the stream of this worker, counted against the same limit, that has
  // moved nothing for the longest, if that is QUIET_STREAM or more, else the quietest
  // for QUIET_FROM_CROWD of the address that holds most, at least `crowd_at_least`
  // (twice the newcomer's connections and two more; below 0: counted here from `peer`):
  // an upload whose client sent nothing, a download whose client took nothing with its
  // window shut. A stream that moves is never one; a download found to move after all
  // is passed over for the next, a few times at most.
  connection *quietest_stream(const sockaddr_storage &peer, admit_verdict verdict, time_ns now,
                              int crowd_at_least = -1);
  connection *least_productive_stream(const sockaddr_storage &peer, admit_verdict verdict,
                                      time_ns now, int crowd_at_least);
  // The rank of a stream quiet for QUIET_STREAM: above what any source holds.
  static constexpr int ANY_SOURCE = 1 << 24;
  // Streams looked at for one newcomer at a limit: each found to move after all is
  // passed over for the next.
  static constexpr int STREAMS_TRIED = 4;
  // What a newcomer from `peer` asks of a crowd's stream to take its place: its source
  // holds at least twice the newcomer's connections and two more.
  int crowd_at_least(const sockaddr_storage &peer);
  static time_ns quiet_since(const connection &c);
  // Whether the connection counts against the limit the newcomer from `peer` met.
  static bool counts_against(const connection &c, const sockaddr_storage &peer,
                             admit_verdict verdict);
  // How long a stream must have moved nothing to give its place at a limit: a client
  // on the slowest line kept (8 kbit/s) moves a segment well within it.
  static constexpr time_ns QUIET_STREAM = 2 * NS_PER_S;
  // The same for a stream from an address that holds twice the newcomer's connections
  // and two more: a moment, so that a crowd whose clients come back at once cannot hold
  // the limit with streams that stay young, while each of its streams that moves keeps
  // its place (a download whose data waits on the line keeps it too).
  static constexpr time_ns QUIET_FROM_CROWD = 20 * NS_PER_MS;
  // Whether bytes from the client wait on the connection, unread.
  static bool has_input_waiting(const connection &c);
  // For a connection whose request is waiting, with the places streams may hold nearly
  // all taken: when it asks for a stream, counts it there, or gives it the place of
  // this worker's least productive stream (by the rules above, for a newcomer its own
  // connection counted), or refuses it before it begins; false when it was refused
  // (and closed). A probe's request is answered in its place.
  bool take_stream_place(connection &c, time_ns now);
  // At the total limit with nothing idle to evict, where the last places are kept from
  // streams: reads the requests that wait on connections of this worker (a few of the
  // newest ones), which frees the places of those refused or answered; whether there
  // were any.
  bool serve_waiting_requests(time_ns now);
  static constexpr std::size_t WAITING_SERVED = 16;
  // Each looked at costs a call to the kernel, for each newcomer at the limit.
  static constexpr std::size_t WAITING_LOOKED = 16;
  // At the connection limit with nothing of its own to evict: admits the newcomer a
  // little beyond the limit and asks another worker to evict one of its idle
  // connections; the verdict for the newcomer.
  admit_verdict admit_ahead_of_eviction(const sockaddr_storage &peer, admission_ticket *ticket);

  template <typename make_text>
  void report_throttled(event_throttle &throttle, time_ns now, const make_text &make) const {
    send_throttled(settings_.on_event, throttle, event_kind::limit_reached, now, make);
  }

  settings settings_;
  worker_view view_;
  // Admitted beyond the limit, in the order admitted, until the other worker's answer.
  intrusive_list<connection, &connection::ahead_link> ahead_;
  std::size_t quiet_streams_ = 0;  // at the last count, told to the other workers
  time_ns quiet_counted_at_ = 0;

  event_throttle total_limit_events_;
  event_throttle address_limit_events_;
  event_throttle network_limit_events_;
  event_throttle eviction_events_;
};

}  // namespace tarvik::server

#endif
