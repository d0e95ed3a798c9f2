// The tarvik test server core: an embeddable server for the three exchanges of the
// tarvik protocol (see shared/wire_protocol.h). Used by the tarvik-server program, by the
// tests and by `tarvik --local`.
//
// Usage:
//   tarvik::server::config cfg;            // defaults: all addresses, port 9000
//   cfg.listen = {"127.0.0.1"};
//   cfg.ports = {0};                        // 0: the kernel picks a free port
//   tarvik::server::server srv(cfg);
//   std::string err;
//   if (!srv.start(&err)) { ... }           // binds and starts the worker threads
//   int port = srv.bound_ports().front();
//   ...
//   srv.stop();                             // from any thread; also done by ~server
#ifndef TARVIK_SERVER_CORE_SERVER_H
#define TARVIK_SERVER_CORE_SERVER_H

#include <memory>
#include <string>
#include <vector>

#include "server_config.h"

namespace tarvik::server {

class server {
 public:
  explicit server(config cfg);
  ~server();  // stops and joins everything
  server(const server &) = delete;
  server &operator=(const server &) = delete;

  // Binds every address and port and starts the workers. False with a message in
  // *error (for instance "127.0.0.1:9000: Address already in use") when anything
  // cannot be bound; nothing is left running then.
  bool start(std::string *error);

  // The ports actually bound, in the order of config.ports (0 replaced by the real one).
  std::vector<int> bound_ports() const;

  // Stops accepting, closes every connection and joins the workers. Safe from any
  // thread, idempotent; returns when everything has stopped.
  void stop();

  // Open connections right now (for tests and load reports).
  int open_connections() const;

  // What the workers have counted so far; from any thread, without waiting for them
  // (each count is exact, the sum of counts a moment's snapshot). Zero before start().
  server_counts counts() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace tarvik::server

#endif
