#include "hostile_connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "seeded_random.h"

namespace tarvik_hostile {

namespace {

using steady = std::chrono::steady_clock;

inline constexpr unsigned char REQUEST_PING = 'P';
inline constexpr unsigned char REQUEST_DOWNLOAD = 'D';
inline constexpr unsigned char REQUEST_UPLOAD = 'U';
inline constexpr std::size_t PING_TIMESTAMP_SIZE = 8;
inline constexpr std::size_t CHUNK = 65536;

enum class wait_result { ready, timed_out, over };

// One connection and the two things that end every wait on it early: the wake-up
// descriptor of the run, and for a reset plan the moment of the reset.
class connection {
 public:
  connection(int fd, int wake_fd, steady::time_point deadline)
      : fd_(fd), wake_fd_(wake_fd), deadline_(deadline) {}

  // Waits up to timeout_ms (-1: no limit) for events on the socket (0: none, a pure
  // sleep). `over` means the run ends, the reset is due, or the socket failed.
  wait_result wait(short events, int timeout_ms) {
    const auto now = steady::now();
    if (now >= deadline_) return wait_result::over;
    const auto to_deadline =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now).count() + 1;
    const bool deadline_first = timeout_ms < 0 || to_deadline < timeout_ms;
    const int limit =
        deadline_first ? static_cast<int>(std::min<long long>(to_deadline, 60000)) : timeout_ms;
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd_, events, 0}};
    const int ready = poll(fds, 2, limit);
    if (ready < 0) return errno == EINTR ? wait_result::timed_out : wait_result::over;
    if (fds[0].revents != 0) return wait_result::over;
    if (ready == 0) {
      return deadline_first && steady::now() >= deadline_ ? wait_result::over
                                                          : wait_result::timed_out;
    }
    if (events == 0 && (fds[1].revents & (POLLERR | POLLHUP)) != 0) return wait_result::over;
    return wait_result::ready;
  }

  bool sleep_ms(int ms) { return wait(0, ms) == wait_result::timed_out; }

  // Reads up to n bytes once data is there. 0: the client closed or the wait ended.
  std::size_t read_some(unsigned char *buffer, std::size_t n) {
    for (;;) {
      const wait_result w = wait(POLLIN, -1);
      if (w == wait_result::over) return 0;
      if (w == wait_result::timed_out) continue;
      const ssize_t got = recv(fd_, buffer, n, MSG_DONTWAIT);
      if (got > 0) return static_cast<std::size_t>(got);
      if (got == 0) return 0;
      if (errno != EAGAIN && errno != EINTR) return 0;
    }
  }

  bool read_exact(unsigned char *buffer, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      const std::size_t more = read_some(buffer + got, n - got);
      if (more == 0) return false;
      got += more;
    }
    return true;
  }

  bool send_all(const unsigned char *data, std::size_t n) {
    std::size_t sent = 0;
    while (sent < n) {
      const wait_result w = wait(POLLOUT, -1);
      if (w == wait_result::over) return false;
      if (w == wait_result::timed_out) continue;
      const ssize_t put = send(fd_, data + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put > 0) {
        sent += static_cast<std::size_t>(put);
      } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
        return false;
      }
    }
    return true;
  }

  // Reads and throws away everything until the client closes or the wait ends.
  void drain() {
    unsigned char scratch[CHUNK];
    while (read_some(scratch, sizeof scratch) > 0) {
    }
  }

  // Reads and throws away what comes for ms milliseconds.
  void drain_for(int ms) {
    const auto until = steady::now() + std::chrono::milliseconds(ms);
    unsigned char scratch[CHUNK];
    for (auto now = steady::now(); now < until; now = steady::now()) {
      const int left =
          static_cast<int>(
              std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) +
          1;
      const wait_result w = wait(POLLIN, left);
      if (w == wait_result::over) return;
      if (w == wait_result::ready && recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT) == 0) return;
    }
  }

  // Sends data until the client goes away or the wait ends.
  void stream() {
    static const std::vector<unsigned char> data(CHUNK, 0xA5);
    while (send_all(data.data(), data.size())) {
    }
  }

  // Does nothing at all with the socket until the wait ends.
  void hold() {
    while (wait(0, -1) == wait_result::timed_out) {
    }
  }

  int fd() const { return fd_; }

 private:
  int fd_;
  int wake_fd_;
  steady::time_point deadline_;
};

// Reads the request code, and for a probe its 8 timestamp bytes. 0 when nothing came.
unsigned char read_request(connection &c, unsigned char (&timestamp)[PING_TIMESTAMP_SIZE]) {
  unsigned char code = 0;
  if (!c.read_exact(&code, 1)) return 0;
  if (code == REQUEST_PING && !c.read_exact(timestamp, sizeof timestamp)) return 0;
  return code;
}

void serve_well(connection &c) {
  unsigned char timestamp[PING_TIMESTAMP_SIZE];
  switch (read_request(c, timestamp)) {
    case REQUEST_PING:
      if (c.send_all(timestamp, sizeof timestamp)) c.drain();
      break;
    case REQUEST_DOWNLOAD:
      c.stream();
      break;
    case REQUEST_UPLOAD:
      c.drain();
      break;
    default:
      break;
  }
}

void serve_trickle(connection &c, int gap_ms) {
  unsigned char timestamp[PING_TIMESTAMP_SIZE];
  unsigned char byte = 0x5A;
  switch (read_request(c, timestamp)) {
    case REQUEST_PING:
      for (const unsigned char b : timestamp) {
        if (!c.sleep_ms(gap_ms) || !c.send_all(&b, 1)) return;
      }
      c.drain();
      break;
    case REQUEST_DOWNLOAD:
      while (c.sleep_ms(gap_ms) && c.send_all(&byte, 1)) {
      }
      break;
    case REQUEST_UPLOAD:
      while (c.sleep_ms(gap_ms) && c.read_some(&byte, 1) == 1) {
      }
      break;
    default:
      break;
  }
}

void serve_garbage(connection &c, std::size_t bytes, std::uint64_t seed) {
  seeded_random random(seed);
  std::vector<unsigned char> garbage(bytes);
  for (auto &b : garbage) b = static_cast<unsigned char>(random.next());
  if (c.send_all(garbage.data(), garbage.size())) c.drain();
}

void serve_partial(connection &c, std::size_t bytes) {
  unsigned char timestamp[PING_TIMESTAMP_SIZE];
  switch (read_request(c, timestamp)) {
    case REQUEST_PING:
      // Never the whole reply: 1 to 7 of the 8 bytes.
      if (c.send_all(timestamp, 1 + bytes % (PING_TIMESTAMP_SIZE - 1))) c.drain();
      break;
    case REQUEST_DOWNLOAD: {
      const std::vector<unsigned char> data(bytes, 0x3C);
      if (c.send_all(data.data(), data.size())) c.drain();
      break;
    }
    case REQUEST_UPLOAD: {
      std::vector<unsigned char> sink(bytes);
      if (c.read_exact(sink.data(), sink.size())) c.hold();
      break;
    }
    default:
      break;
  }
}

void serve_short_stream(connection &c, std::size_t bytes) {
  unsigned char timestamp[PING_TIMESTAMP_SIZE];
  switch (read_request(c, timestamp)) {
    case REQUEST_PING:
      c.send_all(timestamp, sizeof timestamp);
      break;
    case REQUEST_DOWNLOAD: {
      const std::vector<unsigned char> data(bytes, 0x6B);
      c.send_all(data.data(), data.size());
      break;
    }
    case REQUEST_UPLOAD: {
      std::vector<unsigned char> sink(bytes);
      c.read_exact(sink.data(), sink.size());
      break;
    }
    default:
      break;
  }
}

// Closes after reading a few bytes. With a linger time it half-closes first and goes on
// reading for that long: a client that keeps sending has then seen the end of the
// stream before the connection breaks under it, the case in which an unguarded send
// raises SIGPIPE.
void serve_early_close(connection &c, std::size_t bytes, int linger_ms) {
  std::vector<unsigned char> sink(bytes);
  if (!sink.empty() && !c.read_exact(sink.data(), sink.size())) return;
  if (linger_ms > 0) {
    shutdown(c.fd(), SHUT_WR);
    c.drain_for(linger_ms);
  }
}

void reset_now(int fd) {
  const linger abort_on_close{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
}

}  // namespace

void serve_connection(unique_fd fd, const connection_plan &plan, int wake_fd,
                      std::uint64_t garbage_seed) {
  const bool resets = plan.what == misbehaviour::reset;
  const auto deadline =
      resets ? steady::now() + std::chrono::milliseconds(plan.gap_ms) : steady::time_point::max();
  connection c(fd.get(), wake_fd, deadline);
  switch (plan.what) {
    case misbehaviour::well:
    case misbehaviour::reset:
      serve_well(c);
      break;
    case misbehaviour::trickle:
      serve_trickle(c, plan.gap_ms);
      break;
    case misbehaviour::garbage:
      serve_garbage(c, plan.bytes, garbage_seed);
      break;
    case misbehaviour::silence:
      c.drain();
      break;
    case misbehaviour::partial:
      serve_partial(c, plan.bytes);
      break;
    case misbehaviour::early_close:
      serve_early_close(c, plan.bytes, plan.gap_ms);
      break;
    case misbehaviour::never_read:
      c.hold();
      break;
    case misbehaviour::short_stream:
      serve_short_stream(c, plan.bytes);
      break;
  }
  if (resets) reset_now(fd.get());
  // The owner closes the socket here: a reset plan's linger setting turns it into RST.
}

}  // namespace tarvik_hostile
