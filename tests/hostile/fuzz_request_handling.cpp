// Fuzz target for the server's per-connection request handling. One input is a flags
// byte and then chunks, each a length byte followed by that many bytes: the bytes a
// client sends and the way TCP splits them.
//
// The chunks go two ways:
//  - into a request_parser, checked against a model of the request format written
//    out here: what it decides, how much of each chunk it takes, what it still wants;
//  - into a real connection: one end of a socket pair is the server's connection,
//    driven by advance() exactly as a worker drives it, the other end the client, which
//    sends the chunks and (when the flags say) reads what comes back. A ping must never
//    get more than its 8 bytes back, and those must be the ones it sent.
//
// Flags: bit 0 zero-copy data paths, bit 1 a rate cap, bit 2 the client reads, bits 3-4
// how the client ends (stays, half-closes, closes, resets), bit 5 a TCP connection on
// loopback instead of a Unix socket pair (slower, but with resets and TCP's splice).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "exchange.h"
#include "process_census.h"
#include "request_parser.h"

namespace {

using namespace tarvik::server;
using tarvik::PING_REPLY_SIZE;
using tarvik::PING_REQUEST_SIZE;

#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

struct fuzz_input {
  bool splice = false;
  bool rate_cap = false;
  bool client_reads = false;
  bool tcp = false;
  int ending = 0;  // 0 stays, 1 half-closes, 2 closes, 3 resets
  std::vector<std::vector<unsigned char>> chunks;
};

fuzz_input decode(const std::uint8_t *data, std::size_t size) {
  fuzz_input in;
  if (size == 0) return in;
  const std::uint8_t flags = data[0];
  in.splice = (flags & 1) != 0;
  in.rate_cap = (flags & 2) != 0;
  in.client_reads = (flags & 4) != 0;
  in.ending = (flags >> 3) & 3;
  in.tcp = (flags & 0x20) != 0;
  std::size_t at = 1;
  while (at < size) {
    const std::size_t length = data[at++];
    const std::size_t take = std::min(length, size - at);
    in.chunks.emplace_back(data + at, data + at + take);
    at += take;
  }
  return in;
}

// What the request format says about a byte stream: the decision, and how many bytes of
// the stream belong to the request.
struct model {
  request_kind kind = request_kind::need_more;
  std::size_t consumed = 0;
};

model model_of(const std::vector<unsigned char> &stream) {
  if (stream.empty()) return {};
  switch (stream[0]) {
    case 'D':
      return {request_kind::download, 1};
    case 'U':
      return {request_kind::upload, 1};
    case 'P':
      if (stream.size() >= PING_REQUEST_SIZE) return {request_kind::ping, PING_REQUEST_SIZE};
      return {request_kind::need_more, stream.size()};
    default:
      return {request_kind::invalid, 1};
  }
}

void check_parser(const fuzz_input &in) {
  request_parser parser;
  std::vector<unsigned char> stream;
  std::size_t consumed = 0;
  for (const auto &chunk : in.chunks) {
    const bool finished_before = parser.finished();
    const parse_result r = parser.feed(std::span<const unsigned char>(chunk.data(), chunk.size()));
    FUZZ_CHECK(r.consumed <= chunk.size());
    if (finished_before) FUZZ_CHECK(r.consumed == 0);
    consumed += r.consumed;
    stream.insert(stream.end(), chunk.begin(), chunk.end());
    const model m = model_of(stream);
    FUZZ_CHECK(r.kind == m.kind);
    FUZZ_CHECK(consumed == m.consumed);
    FUZZ_CHECK(parser.finished() == (m.kind != request_kind::need_more));
    FUZZ_CHECK(parser.bytes_wanted() == (parser.finished() ? 0 : PING_REQUEST_SIZE - consumed));
  }
  if (model_of(stream).kind == request_kind::ping) {
    FUZZ_CHECK(std::memcmp(parser.ping_payload().data(), stream.data() + 1, PING_REPLY_SIZE) == 0);
  }
}

// Shared by every input, as a worker shares them by all its connections.
pipe_pool &pipes() {
  static pipe_pool pool(16, 1 << 20);
  return pool;
}
unsigned char scratch[1 << 16];

// The client side of the socket pair: what it sent, and what it read back.
struct client_side {
  int fd = -1;
  std::vector<unsigned char> sent;
  std::vector<unsigned char> received;
  std::size_t received_total = 0;

  void send_chunk(const std::vector<unsigned char> &chunk) {
    if (chunk.empty()) return;
    const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) sent.insert(sent.end(), chunk.begin(), chunk.begin() + n);
  }

  void read_back() {
    unsigned char buffer[65536];
    for (int i = 0; i < 64; ++i) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) return;
      received_total += static_cast<std::size_t>(n);
      // Only the start is kept: it is all a ping's check needs.
      const std::size_t keep = std::min<std::size_t>(
          static_cast<std::size_t>(n), 64 - std::min<std::size_t>(64, received.size()));
      received.insert(received.end(), buffer, buffer + keep);
    }
  }
};

// Drives the connection as a worker does after an event: until it waits or finishes,
// at most a few turns. Returns true when the connection finished.
bool drive(connection &c, exchange_context &ctx, client_side &client, bool client_reads,
           end_kind *end) {
  for (int turn = 0; turn < 8; ++turn) {
    c.readable = true;
    c.writable = true;
    const step_result r = advance(c, ctx, monotonic_now());
    if (client_reads) client.read_back();
    if (r.next == next_step::finish) {
      FUZZ_CHECK(static_cast<std::size_t>(r.end) < END_KINDS);
      *end = r.end;
      return true;
    }
    if (r.next == next_step::wait) return false;
  }
  return false;
}

// Closes the client's end with a reset, which also leaves no TIME_WAIT behind on a
// machine that runs thousands of inputs a second.
void reset_close(int fd) {
  const linger abort_on_close{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  ::close(fd);
}

// Whether two addresses name the same IPv4 endpoint.
bool same_endpoint(const sockaddr_in &a, const sockaddr_in &b) {
  return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// Waits for a connect that a signal interrupted (libFuzzer's timer fires SIGALRM without
// SA_RESTART) to finish, as the kernel goes on with it regardless.
bool finish_connect(int fd) {
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, 1000) != 1) return false;
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// A connected TCP pair on loopback: ends[0] the server's, ends[1] the client's, both
// non-blocking. The listener is made once and kept, so its queue can hold a connection
// left over from an earlier input whose client gave up; the server's end is therefore
// the one whose peer is this client, and any other is dropped.
bool tcp_pair(int (&ends)[2]) {
  static int listener = -1;
  static sockaddr_in address{};
  if (listener < 0) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    FUZZ_CHECK(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);
    FUZZ_CHECK(::listen(listener, 16) == 0);
    FUZZ_CHECK(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) == 0);
  }
  ends[1] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ends[1] < 0) return false;
  if (::connect(ends[1], reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 &&
      !(errno == EINTR && finish_connect(ends[1]))) {
    reset_close(ends[1]);
    return false;
  }
  sockaddr_in client{};
  socklen_t length = sizeof client;
  FUZZ_CHECK(::getsockname(ends[1], reinterpret_cast<sockaddr *>(&client), &length) == 0);
  for (int stale = 0; stale <= 16; ++stale) {
    sockaddr_in peer{};
    length = sizeof peer;
    ends[0] = ::accept4(listener, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
    FUZZ_CHECK(ends[0] >= 0);
    if (same_endpoint(peer, client)) break;
    reset_close(ends[0]);
    ends[0] = -1;
  }
  FUZZ_CHECK(ends[0] >= 0);
  for (const int fd : ends) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return true;
}

void check_connection(const fuzz_input &in) {
  int ends[2];
  if (in.tcp) {
    if (!tcp_pair(ends)) return;
  } else {
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) == 0);
  }
  connection c;
  c.socket.reset(ends[0]);
  client_side client;
  client.fd = ends[1];
  exchange_context ctx;
  ctx.pipes = &pipes();
  ctx.use_splice = in.splice;
  ctx.rate_cap_mbps = in.rate_cap ? 8.0 : 0.0;
  ctx.turn_budget = 256 * 1024;
  ctx.scratch = {scratch, sizeof scratch};
  c.accepted_at = monotonic_now();

  end_kind end = end_kind::error;  // read only once finished
  bool finished = false;
  for (const auto &chunk : in.chunks) {
    client.send_chunk(chunk);
    finished = drive(c, ctx, client, in.client_reads, &end);
    if (finished) break;
  }
  bool client_open = true;
  if (!finished && in.ending != 0) {
    if (in.ending == 3) {
      reset_close(client.fd);
      client_open = false;
    } else {
      ::shutdown(client.fd, in.ending == 1 ? SHUT_WR : SHUT_RDWR);
    }
    c.peer_closed = true;
    finished = drive(c, ctx, client, in.client_reads && client_open, &end);
  }

  const model m = model_of(client.sent);
  if (c.state != phase::request) {
    // Past its request, a connection has the exchange that the model read from it.
    const auto expected = m.kind == request_kind::ping ? std::optional(exchange_kind::probe)
                          : m.kind == request_kind::download
                              ? std::optional(exchange_kind::download)
                          : m.kind == request_kind::upload ? std::optional(exchange_kind::upload)
                                                           : std::nullopt;
    FUZZ_CHECK(expected.has_value() && c.exchange == *expected);
  }
  if (finished && end == end_kind::invalid) FUZZ_CHECK(m.kind == request_kind::invalid);
  if (m.kind == request_kind::invalid)
    FUZZ_CHECK(!finished || end == end_kind::invalid || end == end_kind::reset ||
               end == end_kind::error);
  if (c.exchange == exchange_kind::probe) {
    // Never more than the reply, and the reply is the timestamp that came in.
    FUZZ_CHECK(client.received_total <= PING_REPLY_SIZE);
    FUZZ_CHECK(
        client.received.empty() ||
        std::memcmp(client.received.data(), client.sent.data() + 1, client.received.size()) == 0);
  }
  if (c.exchange == exchange_kind::upload) FUZZ_CHECK(c.bytes <= client.sent.size() - 1);
  if (c.exchange == exchange_kind::none) FUZZ_CHECK(client.received_total == 0);

  pipes().release(std::move(c.pipe));
  // The client goes first, so that the server's end never lingers in TIME_WAIT.
  if (client_open) reset_close(client.fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // As in the server's workers: a splice into a socket whose peer has gone raises
  // SIGPIPE, which the data path takes back; it must never end the process.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const int descriptors_at_start = tarvik_test::descriptor_count();
  const fuzz_input in = decode(data, size);
  check_parser(in);
  check_connection(in);
  // The pipe pool keeps at most 16 pipes; anything past that is a leak.
  FUZZ_CHECK(tarvik_test::descriptor_count() <= descriptors_at_start + 2 * 16 + 1);
  return 0;
}
