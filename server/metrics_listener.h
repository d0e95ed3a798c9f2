// The HTTP listener of the metrics page: GET /metrics and GET /health on a thread of its
// own, 404 for every other path and 405 for every other method. It is bounded so that a
// slow or hostile scraper holds a few descriptors and a little memory of its own and
// never touches the test ports: few connections in total and fewer per address, so that
// the clients of one or two addresses leave room for a scraper from elsewhere; a limit
// on silence and one on the whole time of a request, so that a client that trickles a
// byte now and then is cut like a silent one; and a small memory pool for a request's
// headers.
//
// The thread runs libmicrohttpd's loop itself (its epoll set, its time-outs) beside the
// listener's own deadlines, so that everything the listener does happens on that one
// thread and a connection past its time is shut down between two of the library's steps.
#ifndef TARVIK_SERVER_METRICS_LISTENER_H
#define TARVIK_SERVER_METRICS_LISTENER_H

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>

#include "unique_fd.h"

struct MHD_Connection;
struct MHD_Daemon;

namespace tarvik::server {

struct metrics_bounds {
  unsigned connections = 16;
  // A quarter of the connections: clients from four addresses are needed to fill them.
  unsigned per_address = 4;
  unsigned idle_timeout_s = 5;  // silence on a connection
  // From a connection's start, or the end of its last reply, to the end of the next
  // reply: what a request may take however it trickles in or is read.
  std::chrono::milliseconds request_time{5000};
  std::size_t memory_per_connection = 16 * 1024;  // request line and headers
};

class metrics_listener {
 public:
  // Makes the page; called on the listener's thread for every scrape, so it must only
  // read what other threads keep without waiting for them.
  using page_source = std::function<std::string()>;

  explicit metrics_listener(page_source page, metrics_bounds bounds = {});
  ~metrics_listener();  // stop()
  metrics_listener(const metrics_listener &) = delete;
  metrics_listener &operator=(const metrics_listener &) = delete;

  // Listens on address (numeric IPv4 or IPv6) and port (0: a free one); false with a
  // message otherwise.
  bool start(const std::string &address, int port, std::string *error);
  int port() const { return port_; }
  // From now on GET /health answers 503 ("stopping") instead of 200; from any thread.
  void set_stopping() { stopping_.store(true, std::memory_order_relaxed); }
  // Closes the listener and every scrape connection and joins the thread; idempotent.
  void stop();

 private:
  using clock = std::chrono::steady_clock;

  struct callbacks;  // libmicrohttpd's calls into the listener, on its thread
  friend struct callbacks;

  void run();
  // Shuts down every connection past its request time; the time until the next one is
  // due, at most `longest`.
  std::chrono::milliseconds cut_overdue(clock::time_point now, std::chrono::milliseconds longest);

  page_source page_;
  metrics_bounds bounds_;
  MHD_Daemon *daemon_ = nullptr;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  tarvik::unique_fd wake_;  // an eventfd: readable once stop() asks the thread to end
  // The open connections, their descriptors and the end of their current request's time;
  // read and written on the listener's thread only.
  struct open_connection {
    int fd = -1;
    clock::time_point due;
    bool cut = false;
  };
  std::unordered_map<MHD_Connection *, open_connection> open_;
  std::thread thread_;
};

}  // namespace tarvik::server

#endif
