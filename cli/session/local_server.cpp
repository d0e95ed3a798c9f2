#include "session/local_server.h"

#include <vector>

#include "server.h"

namespace tarvik::cli {
namespace {

// One test runs at a time, so two workers are plenty, and they leave the other cores
// to the client side of the measurement.
constexpr int LOCAL_WORKERS = 2;

// The server ends a stream that runs past its limit; the command's own streams may run
// a little past the requested length before the library stops them.
constexpr int STREAM_MARGIN_MS = 5000;

}  // namespace

local_server::local_server(std::unique_ptr<tarvik::server::server> server, int port)
    : server_(std::move(server)), port_(port) {}

local_server::~local_server() { server_->stop(); }

std::unique_ptr<local_server> local_server::start(int longest_stream_ms, std::string *error) {
  tarvik::server::config cfg;
  cfg.listen = {LOCAL_HOST};
  cfg.ports = {0};
  cfg.workers = LOCAL_WORKERS;
  cfg.limit.max_stream_ms = longest_stream_ms + STREAM_MARGIN_MS;
  auto server = std::make_unique<tarvik::server::server>(cfg);
  if (!server->start(error)) return nullptr;
  std::vector<int> ports = server->bound_ports();
  if (ports.empty() || ports.front() <= 0) {
    *error = "the local server reported no port";
    return nullptr;
  }
  return std::unique_ptr<local_server>(new local_server(std::move(server), ports.front()));
}

}  // namespace tarvik::cli
