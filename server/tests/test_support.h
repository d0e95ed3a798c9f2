// Helpers for the server's tests: a blocking loopback client with time-outs and a
// collector for the server's connection records, on top of the helpers that every test
// tree shares (the send and receive loops, the descriptor count, the bounded wait).
#ifndef TARVIK_SERVER_TESTS_TEST_SUPPORT_H
#define TARVIK_SERVER_TESTS_TEST_SUPPORT_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "process_census.h"
#include "server.h"
#include "test_time.h"
#include "unique_fd.h"

namespace tarvik::server::testing {

using tarvik_test::descriptor_count;
using tarvik_test::eventually;
using tarvik_test::ms_since;

// A connected client socket to 127.0.0.1:port (or ::1), blocking, with send and
// receive time-outs so that no test can hang on it. Invalid if the connect failed.
unique_fd connect_loopback(int port, bool ipv6 = false, int timeout_ms = 3000);

// What a client on a real link looks like on loopback, set before the connection is
// made: full Ethernet segments (loopback's are 64 KiB, which a slow reader's window
// would open only every few seconds; 0 keeps loopback's) and, if not 0, a receive
// buffer of that size; from the loopback address `source` when one is given (say
// "127.0.3.1"), for a client that stands for another host.
struct link_options {
  int segment_bytes = 1448;
  int receive_buffer = 0;
  const char *source = nullptr;
};
unique_fd connect_like_a_link(int port, const link_options &options = {});

// The server's end of a fresh loopback connection, non-blocking as the server's own
// sockets are; the client's end (blocking, with time-outs) goes to *client.
// `prepare_listener`, when given, sets the listening socket's options before the
// client connects, as a server sets those that every accepted connection inherits.
unique_fd accepted_loopback_pair(unique_fd *client, int client_receive_buffer = 0,
                                 const std::function<void(int)> &prepare_listener = {});

// One TCP socket of this host whose local end is 127.0.0.1:`port`, the address that
// running_server listens on, from /proc/net/tcp: the server's end of a connection,
// orphans that outlived their descriptor included (read there, not through
// descriptors that belong to the server's threads), each connection once however often
// one reading of the table lists it. The address matters: the kernel
// hands out the same port number on other addresses, to a client of another test
// bound to 127.0.0.2 or to another test's server on ::1, whose downloads may hold
// megabytes. A test that adds up what its own connections hold also matches `remote`
// against its clients' local_endpoint, which no socket of an earlier server on the
// same port can match.
struct tcp_socket_entry {
  int state = 0;           // the kernel's TCP state: 1 established, 4 FIN-WAIT-1, 10 listen...
  std::string remote;      // the other end, as local_endpoint prints a client's own
  long send_queue = 0;     // sent and not acknowledged, or not sent
  long receive_queue = 0;  // received and not read
};
std::vector<tcp_socket_entry> tcp_sockets_on_port(int port);
inline constexpr int TCP_STATE_ESTABLISHED = 1;
inline constexpr int TCP_STATE_LISTEN = 10;

// The local port of a connected socket.
int local_port(int fd);
// The local end of an IPv4 socket as "address:port" ("127.0.0.1:40312").
std::string local_endpoint(int fd);

// Bytes written on this socket that the peer has not acknowledged yet (SIOCOUTQ).
int unacknowledged(int fd);

// The shared loops (tests/support/blocking_io.h), for byte spans, texts and vectors.
bool send_all(int fd, std::span<const unsigned char> bytes);
bool send_text(int fd, const std::string &bytes);

// Reads exactly n bytes; fewer on end of stream, error or time-out.
std::vector<unsigned char> recv_exact(int fd, std::size_t n);

enum class close_kind { end_of_stream, reset, still_open };

// Reads and drops whatever arrives until the peer closes or resets, or until
// timeout_ms passes without the connection ending. *received counts the bytes.
close_kind wait_for_close(int fd, int timeout_ms, std::uint64_t *received = nullptr);

// Collects the server's connection records, for tests to wait on.
class record_log {
 public:
  std::function<void(const connection_record &)> sink();

  // Waits until at least `count` records match, or timeout_ms passes; returns them.
  std::vector<connection_record> wait_for(
      const std::function<bool(const connection_record &)> &match, std::size_t count,
      int timeout_ms);
  std::vector<connection_record> all();

 private:
  struct shared {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<connection_record> records;
  };
  std::shared_ptr<shared> state_ = std::make_shared<shared>();
};

// A started server on 127.0.0.1 with a free port and two workers, with its records
// collected; limits and splice as given.
struct running_server {
  explicit running_server(limits limit = {}, bool use_splice = true, int workers = 2);
  ~running_server() { srv->stop(); }
  int port() const { return srv->bound_ports().front(); }

  record_log records;
  std::unique_ptr<server> srv;
  bool started = false;
  std::string error;
};

// The exchange a request's first byte chooses ('P', 'D', 'U'; anything else: none).
exchange_kind exchange_of_request(char first_byte);

}  // namespace tarvik::server::testing

namespace tarvik::server {

// A failed check shows the kinds by their words.
inline void PrintTo(end_kind end, std::ostream *out) { *out << end_word(end); }
inline void PrintTo(exchange_kind exchange, std::ostream *out) { *out << exchange_word(exchange); }

}  // namespace tarvik::server

#endif
