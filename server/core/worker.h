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
#include "admission_policy.h"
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

  // The accept path (worker_accept.cpp): who is admitted is the policy's.
  void accept_from(listener_slot &listener, time_ns now);
  // Reports a newcomer the policy refused, whose refusal it has counted.
  void refuse(const sockaddr_storage &peer, end_kind end);
  // The eviction board's descriptor: the policy's evictions and answers, and the rooms
  // asked of the budget.
  void on_board(time_ns now);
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

  // What the worker reports.
  void report(const sockaddr_storage &peer, exchange_kind exchange, std::uint64_t bytes,
              double duration_ms, end_kind end) const;
  // An event reported at most once a second through its throttle, with the count of
  // those left out since the last report; the text is only made when it is reported.
  template <typename make_text>
  void report_throttled(event_throttle &throttle, event_kind kind, time_ns now,
                        const make_text &make) const {
    send_throttled(settings_.on_event, throttle, kind, now, make);
  }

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

  pipe_pool pipes_;
  // Held in reserve, so that a connection can still be accepted and closed at once when
  // the process is out of descriptors.
  unique_fd spare_descriptor_;
  std::unique_ptr<unsigned char[]> scratch_;
  exchange_context context_;
  std::uint64_t stall_floor_ = 0;  // bytes a stream must move between two checks

  event_throttle accept_error_events_;
  event_throttle wait_error_events_;
  event_throttle epoll_ctl_error_events_;
  event_throttle descriptor_events_;
  admission_policy policy_;  // after the deadlines, which it reads
};

}  // namespace tarvik::server

#endif
