// One event loop on one thread: its own epoll set, its own listening sockets (the
// kernel spreads connections over the workers), its own pool of connections and its
// own deadlines. Workers share only the admission counters and the wake-up
// descriptor that stops them.
#ifndef TARVIK_SERVER_CORE_WORKER_H
#define TARVIK_SERVER_CORE_WORKER_H

#include <sys/epoll.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "admission.h"
#include "connection.h"
#include "deadlines.h"
#include "download_budget.h"
#include "event_throttle.h"
#include "eviction_board.h"
#include "exchange.h"
#include "pipe_pool.h"
#include "server_config.h"
#include "unique_fd.h"
#include "worker_counts.h"

namespace tarvik::server {

struct worker_settings {
  limits limit;
  bool use_splice = true;
  std::size_t pipes = SIZE_MAX;  // zero-copy pipes the worker may hold at once, idle ones too
  const std::function<void(const connection_record &)> *on_connection = nullptr;
  const std::function<void(const server_event &)> *on_event = nullptr;
  admission *admit = nullptr;
  worker_counts *counts = nullptr;  // this worker's own
  queue_budget *budget = nullptr;   // shared by all workers; none: no budget
  eviction_board *board = nullptr;  // shared by all workers; none: each evicts its own only
  std::size_t index = 0;            // this worker's place on the board
  int wake_fd = -1;  // readable once the server stops; never read, so every worker sees it
};

class worker {
 public:
  explicit worker(const worker_settings &settings);
  worker(const worker &) = delete;
  worker &operator=(const worker &) = delete;

  // Takes the listening sockets and registers everything with epoll; false with a
  // message when the kernel refuses.
  bool prepare(std::vector<unique_fd> listeners, std::string *error);

  // Descriptors a worker holds besides its connections and its pipes: epoll,
  // /dev/null twice (the spare and the pool's sink), its descriptor on the eviction
  // board and its listeners.
  static int descriptors_besides_connections(std::size_t listeners);

  // Serves until the wake-up descriptor fires, then closes its listeners and every
  // connection it holds.
  void run();

 private:
  struct listener_slot : event_source {
    listener_slot() : event_source(source_kind::listener) {}
    unique_fd socket;
  };

  // The loop and a connection's steps (worker.cpp).
  int wait_for_events(epoll_event *events, int capacity, time_ns now);
  void on_connection_event(connection &c, std::uint32_t events, time_ns now);
  void serve(connection &c, time_ns now);
  void moved_to(connection &c, phase before, time_ns now);
  // The deadlines' time-out lists, with the count of possibly idle connections told to
  // the other workers at each change.
  void set_timer(connection &c, deadline_kind list, time_ns deadline);
  void clear_timer(connection &c);
  // Tells the other workers how many of this one's connections may be idle.
  void publish_idle();
  void check_progress(connection &c, time_ns now);
  void serve_ready(time_ns now);
  // Arms the budget's sweep while the budget is full (which another worker may change
  // at any time), then hands every deadline that has come to on_deadline().
  void expire(time_ns now);
  void on_deadline(deadline_kind kind, connection *c, time_ns now);
  // A stream past --max-stream-ms: an upload is closed, a download drains first.
  void end_stream(connection &c, time_ns now);
  // Reports and closes; a stream that still holds queued data is reset.
  void close_connection(connection &c, end_kind end, time_ns now);
  void close_all(time_ns now);

  // The accept path (worker_accept.cpp).
  void accept_from(listener_slot &listener, time_ns now);
  void refuse(const sockaddr_storage &peer, admit_verdict verdict, time_ns now);
  // Counts a refusal and reports it, at most once a second.
  void count_refusal(const sockaddr_storage &peer, admit_verdict verdict, time_ns now);
  // At a limit, closes this worker's oldest unproductive connection (still waiting for
  // its request, or for its client to close after a probe reply) that counts against
  // the same limit as the newcomer, and gives its place to the newcomer: the verdict
  // for the newcomer, the one given when there is none to evict.
  admit_verdict evict_for(const sockaddr_storage &peer, admit_verdict verdict,
                          admission_ticket *ticket, time_ns now);
  // At the total limit, a connection accepted less than IDLE_GRACE ago is taken for a newcomer whose source
  // holds another connection or more only where the connection's source holds
  // `crowd_at_least` (as for streams): a crowd that comes back at once cannot take the
  // place of an honest client whose request is still on its way, and a client that
  // holds nothing yet still takes the place of any idle one.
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
  // What a newcomer from `peer` asks of a crowd's stream to take its place: its source
  // holds at least twice the newcomer's connections and two more.
  int crowd_at_least(const sockaddr_storage &peer);
  static time_ns quiet_since(const connection &c);
  // Counts the streams that moved nothing for QUIET_STREAM, and those that moved nothing
  // for QUIET_FROM_CROWD from a source holding two or more, for the other workers.
  void count_quiet_streams(time_ns now);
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
  // streams: reads the requests that wait on connections of this worker (a few of the newest
  // ones), which frees the places of those refused or answered; whether there were any.
  bool serve_waiting_requests(time_ns now);
  static constexpr std::size_t WAITING_SERVED = 16;
  // Each looked at costs a call to the kernel, for each newcomer at the limit.
  static constexpr std::size_t WAITING_LOOKED = 16;
  // At the connection limit with nothing of its own to evict: admits the newcomer a
  // little beyond the limit and asks another worker to evict one of its idle
  // connections; the verdict for the newcomer.
  admit_verdict admit_ahead_of_eviction(const sockaddr_storage &peer, admission_ticket *ticket);
  // Evicts what the other workers asked of this one, oldest idle first, while it has
  // any, and takes the answers to its own requests.
  void on_board(time_ns now);
  void report_eviction(const connection &victim, admit_verdict verdict, const std::string &newcomer,
                       time_ns now);
  struct limit_hit;
  limit_hit hit_of(admit_verdict verdict);
  void pause_accepting(int error, time_ns now);
  bool refuse_for_lack_of_descriptors(listener_slot &listener, time_ns now);
  void set_accepting(bool on, time_ns now);
  // Reported, at most once a second: the epoll set no longer says what the worker
  // thinks it says, which nothing else would show.
  void report_epoll_ctl_error(int error, time_ns now);
  // The connection, or none when it could not be kept (and was closed).
  connection *open_connection(unique_fd socket, const sockaddr_storage &peer,
                              const admission_ticket &ticket, time_ns now);

  // Arms the budget's sweep while the budget is full (the download budget's part).
  void arm_budget_sweep();
  download_budget::setup budget_setup();
  // The same rank for a stream that gives its place at a limit.
  static constexpr int ANY_SOURCE = download_budget::ANY_SOURCE;

  // What the worker reports.
  void report(const sockaddr_storage &peer, exchange_kind exchange, std::uint64_t bytes,
              double duration_ms, end_kind end) const;
  // The text is only made when someone listens.
  template <typename make_text>
  void event_text(event_kind kind, const make_text &make) const {
    if (settings_.on_event == nullptr || !*settings_.on_event) {
      return;
    }
    try {
      (*settings_.on_event)(server_event{kind, make()});
    } catch (...) {
      // A throwing log callback must not take the worker down.
    }
  }
  // An event reported at most once a second through its throttle, with the count of
  // those left out since the last report; the text is only made when it is reported.
  template <typename make_text>
  void report_throttled(event_throttle &throttle, event_kind kind, time_ns now,
                        const make_text &make) const {
    std::uint64_t left_out = 0;
    if (throttle.report(now, &left_out)) {
      event_text(kind, [&] { return with_left_out(make(), left_out); });
    }
  }

  // Connections looked at, in each list, for one to evict at a limit.
  static constexpr std::size_t EVICTION_SEARCH = 4096;
  // Streams looked at for one newcomer at a limit: each found to move after all is
  // passed over for the next.
  static constexpr int STREAMS_TRIED = 4;

  worker_settings settings_;
  worker_counts own_counts_;  // where the counts go when the settings give none
  unique_fd epoll_;
  std::deque<listener_slot> listeners_;
  event_source wake_{source_kind::wake};
  event_source eviction_requests_{source_kind::eviction_request};
  bool stopping_ = false;
  bool accepting_ = true;
  bool use_epoll_pwait2_ = true;

  std::deque<connection> slots_;  // grows, never shrinks or moves its elements
  intrusive_list<connection, &connection::free_link> free_;
  deadlines deadlines_;
  download_budget budget_;  // this worker's part of the queue budget
  intrusive_list<connection, &connection::ready_link> ready_;
  intrusive_list<connection, &connection::ahead_link> ahead_;  // in the order admitted

  pipe_pool pipes_;
  // Held in reserve, so that a connection can still be accepted and closed at once when
  // the process is out of descriptors.
  unique_fd spare_descriptor_;
  std::unique_ptr<unsigned char[]> scratch_;
  exchange_context context_;
  std::uint64_t stall_floor_ = 0;  // bytes a stream must move between two checks
  std::size_t quiet_streams_ = 0;  // at the last count, told to the other workers
  time_ns quiet_counted_at_ = 0;

  event_throttle total_limit_events_;
  event_throttle address_limit_events_;
  event_throttle network_limit_events_;
  event_throttle eviction_events_;
  event_throttle accept_error_events_;
  event_throttle wait_error_events_;
  event_throttle epoll_ctl_error_events_;
  event_throttle descriptor_events_;
};

}  // namespace tarvik::server

#endif
