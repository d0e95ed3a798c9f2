// A scriptable test server on loopback for the library's tests. It speaks the three
// exchanges of the tarvik protocol, or misbehaves on purpose in small named ways
// (partial replies, silence, early close, reset, a listener that never completes a
// connection), and records what the client sent on every connection so that a test can
// check the bytes on the wire.
//
// It serves one connection at a time on its own thread, which is all the library ever
// needs: every test opens its connections one after another. Every wait also watches
// a wake-up descriptor, so stop() ends the thread promptly whatever it is doing.
#ifndef TARVIK_TESTS_SUPPORT_FAKE_SERVER_H
#define TARVIK_TESTS_SUPPORT_FAKE_SERVER_H

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "unique_fd.h"

namespace tarvik_test {

using tarvik::unique_fd;

enum class address_family { ipv4, ipv6 };

// The loopback address text of a family: "127.0.0.1" or "::1".
const char *loopback_text(address_family family);

// How the server answers a latency probe (after reading all 9 request bytes).
enum class ping_behaviour {
  echo,            // sends the 8 timestamp bytes back
  split_3_then_5,  // sends 3 bytes, waits `ping_delay`, sends the other 5
  over_long,       // sends 16 bytes in one piece
  close_early,     // sends 3 bytes and closes
  silent,          // sends nothing and waits for the client to leave
  reset,           // resets the connection (SO_LINGER 0, close)
};

// What the server does after a download request.
enum class download_behaviour {
  stream,             // sends as fast as it can until the client leaves
  stream_then_close,  // sends `download_bytes` and closes
  silent,             // sends nothing and waits for the client to leave
  reset_mid_stream,   // sends `download_bytes` and resets the connection
};

// What the server does after an upload request.
enum class upload_behaviour {
  sink,           // reads everything until the client leaves
  stalling_sink,  // reads everything, but stops for 30 ms after every MiB
  close_early,    // reads `upload_bytes` and closes
  reset_early,    // reads `upload_bytes` and resets the connection
  stop_reading,   // reads `upload_bytes`, then reads nothing more until stopped
  paced_sink,     // reads `upload_read_rate` bytes a second until the client leaves
};

// What the server has seen when a request has been read; handed to `on_request`.
struct request_seen {
  int connection_index = 0;  // 0-based over every accepted connection
  int request = -1;          // the first byte the client sent
  int ping_index = -1;       // 0-based among probe connections, -1 for the others
  int client_port = 0;       // the client's own port, to find its socket in this process
};

struct server_script {
  ping_behaviour ping = ping_behaviour::echo;
  // The first `ping_good_first` probes are answered with `echo` whatever `ping` says.
  int ping_good_first = 0;
  // Pause before a probe reply (echo) or between its two pieces (split_3_then_5).
  std::chrono::milliseconds ping_delay{0};
  // When not empty, probe i pauses ping_delays[i % size] instead of `ping_delay`.
  std::vector<std::chrono::milliseconds> ping_delays;
  // A pause before the first piece of a split reply.
  std::chrono::milliseconds ping_split_lead{0};

  download_behaviour download = download_behaviour::stream;
  std::uint64_t download_bytes = 0;
  // The first `download_good_first` downloads are served with `stream`.
  int download_good_first = 0;

  upload_behaviour upload = upload_behaviour::sink;
  std::uint64_t upload_bytes = 0;
  // The first `upload_good_first` uploads are served with `sink`.
  int upload_good_first = 0;
  // Bytes a second that `paced_sink` reads: a slow line's worth, on loopback.
  std::uint64_t upload_read_rate = 0;
  // SO_RCVBUF set on the listener, which accepted connections inherit (it must be set
  // before the handshake to size the window); 0 leaves the kernel's autotuning.
  int receive_buffer = 0;

  // How many bytes of each connection's client stream are kept in its log.
  std::size_t record_limit = 1 << 20;

  // Called on the server thread once the request of a connection has been read,
  // before the server answers it.
  std::function<void(const request_seen &)> on_request;
};

// The count of bytes received from the client right after one read of a paced reader.
struct receipt {
  std::chrono::steady_clock::time_point at;
  std::uint64_t total = 0;
};

// One finished connection as the server saw it.
struct connection_log {
  int index = 0;
  int request = -1;  // first byte from the client, -1 when none came
  int client_port = 0;
  std::vector<unsigned char> received;  // first bytes from the client, request included
  std::uint64_t received_total = 0;     // every byte from the client, request included
  std::uint64_t sent_total = 0;         // every byte the server's kernel accepted
  std::string end;                      // how it ended ("reset by client" for a reset)
  std::vector<receipt> receipts;        // after every read of `paced_sink`, in order
  int receive_buffer_bytes = 0;         // the accepted socket's SO_RCVBUF as the kernel reports it
};

// What the client sent on a connection that reached its server after `moment`: the
// bytes of the connection's last receipt less those of the last receipt at or before
// it. Needs receipts (a paced reader).
std::uint64_t received_after(const connection_log &log,
                             std::chrono::steady_clock::time_point moment);

class fake_server {
 public:
  // A listening server that accepts and serves connections with `script`.
  // `port` 0 lets the kernel choose; a test that needs two addresses on one port passes
  // the port of its first server to the second.
  static std::unique_ptr<fake_server> start(server_script script,
                                            address_family family = address_family::ipv4,
                                            int port = 0);

  // A listener whose accept queue is kept full, so that the kernel drops every new SYN
  // and a connection attempt stays pending. With a release time the server frees the
  // queue after that long and from then on serves connections with `script`.
  static std::unique_ptr<fake_server> start_unreachable(
      server_script script = {}, address_family family = address_family::ipv4,
      std::chrono::milliseconds release_after = std::chrono::milliseconds::max(), int port = 0);

  ~fake_server();
  fake_server(const fake_server &) = delete;
  fake_server &operator=(const fake_server &) = delete;

  const char *host() const { return loopback_text(family_); }
  int port() const { return port_; }

  // The connections finished so far, in order.
  std::vector<connection_log> connections() const;

  // Waits until `count` connections have finished; false when `limit` ran out first.
  bool wait_for_connections(std::size_t count, std::chrono::milliseconds limit) const;

  // Stops the thread and closes every descriptor of the server; idempotent.
  void stop();

 private:
  enum class wait_result { ready, stopping, timed_out };
  struct connection {
    unique_fd fd;
    connection_log log;
  };

  fake_server(server_script script, address_family family);
  bool open_listener(int port, int backlog, std::string *error);
  bool fill_accept_queue(std::string *error);
  void run();
  void serve(unique_fd conn);
  wait_result wait_for(int fd, short events, std::chrono::steady_clock::time_point until,
                       short *revents = nullptr) const;
  bool read_exact(connection &c, unsigned char *out, std::size_t size);
  bool send_all(connection &c, const unsigned char *data, std::size_t size);
  void answer_ping(connection &c, int ping_index, const std::array<unsigned char, 8> &timestamp);
  void answer_download(connection &c);
  void answer_upload(connection &c);
  void drain_until_client_leaves(connection &c, std::chrono::milliseconds stall = {});
  void read_paced(connection &c);
  void stream(connection &c, std::uint64_t limit);
  void wait_until_stopped();
  void record_received(connection &c, const unsigned char *data, std::size_t size) const;
  void reset_connection(connection &c);

  server_script script_;
  address_family family_;
  int port_ = 0;
  unique_fd listener_;
  unique_fd wake_;
  std::vector<unique_fd> queue_fillers_;
  std::chrono::steady_clock::time_point release_at_;
  std::chrono::steady_clock::time_point give_up_at_;
  std::thread thread_;
  bool stopped_ = false;

  mutable std::mutex mutex_;
  mutable std::condition_variable finished_;
  std::vector<connection_log> logs_;
  int next_index_ = 0;
  int next_ping_index_ = 0;
  int next_download_index_ = 0;
  int next_upload_index_ = 0;
};

// The end word of a connection whose receive failed with `error`.
std::string receive_failure(int error);

// A socket bound to a loopback port with no listener behind it: connections to that
// port are refused for as long as the returned descriptor lives. *port is the port to
// bind, 0 for one that the kernel chooses, and gets the bound port back.
unique_fd bind_refusing_port(address_family family, int *port);

}  // namespace tarvik_test

#endif
