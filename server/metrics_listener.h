// The HTTP listener of the metrics page: GET /metrics on its own thread (libmicrohttpd's),
// 404 for every other path and 405 for every other method. It is bounded so that a slow
// or hostile scraper holds a few descriptors and a little memory of its own and never
// touches the test ports: few connections in total and per address, a time-out for
// each, and a small memory pool for a request's headers.
#ifndef TARVIK_SERVER_METRICS_LISTENER_H
#define TARVIK_SERVER_METRICS_LISTENER_H

#include <functional>
#include <string>

struct MHD_Daemon;

namespace tarvik::server {

struct metrics_bounds {
  unsigned connections = 16;
  unsigned per_address = 8;
  unsigned timeout_s = 5;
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
  // Closes the listener and every scrape connection and joins the thread; idempotent.
  void stop();

 private:
  page_source page_;
  metrics_bounds bounds_;
  MHD_Daemon *daemon_ = nullptr;
  int port_ = 0;
};

}  // namespace tarvik::server

#endif
