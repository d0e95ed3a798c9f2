// The embedded test server behind `tarvik --local`: the server core on 127.0.0.1, on a
// port that the kernel picks, for as long as this object lives.
#ifndef TARVIK_CLI_SESSION_LOCAL_SERVER_H
#define TARVIK_CLI_SESSION_LOCAL_SERVER_H

#include <memory>
#include <string>

namespace tarvik::server {
class server;
}

namespace tarvik::cli {

inline constexpr const char *LOCAL_HOST = "127.0.0.1";

class local_server {
 public:
  // Starts the server for streams of up to longest_stream_ms. Returns nothing, with the
  // reason in *error, when it cannot listen.
  static std::unique_ptr<local_server> start(int longest_stream_ms, std::string *error);
  ~local_server();  // stops the server and joins its threads
  local_server(const local_server &) = delete;
  local_server &operator=(const local_server &) = delete;

  int port() const { return port_; }

 private:
  local_server(std::unique_ptr<tarvik::server::server> server, int port);

  std::unique_ptr<tarvik::server::server> server_;
  int port_;
};

}  // namespace tarvik::cli

#endif
