#include "network/latency_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "client_limits.h"
#include "connect_deadline.h"
#include "network/resolve.h"
#include "process/interrupt.h"
#include "unique_fd.h"
#include "wire_protocol.h"

namespace tarvik::cli {
namespace {

using steady = std::chrono::steady_clock;

// How long a probe whose connection stood after setup_ms waits for its reply.
int reply_limit(const probe_limits &limits, double setup_ms) {
  double ms = std::max(static_cast<double>(limits.reply_ms), limits.reply_per_setup * setup_ms);
  if (limits.whole_ms > 0) ms = std::min(ms, static_cast<double>(limits.whole_ms) - setup_ms);
  return std::max(limits.reply_ms, static_cast<int>(std::ceil(ms)));
}

// A limit in words: whole seconds as seconds, the rest in ms.
std::string limit_text(int ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

double ms_between(steady::time_point from, steady::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

enum class wait_result { ready, timed_out, stopped, failed };

// Waits until fd has `events` or the deadline passes, whichever is first; a write to
// the wake-up descriptor ends the wait at once.
wait_result wait_for(int fd, short events, int wake_fd, steady::time_point deadline) {
  for (;;) {
    // Rounding up matters: with 0.4 ms left, rounding down would give 0 and report a timeout
    // before the deadline. The time left is worked out afresh on each pass, so a signal that
    // breaks into poll() does not extend the wait.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
    if (left <= 0) return wait_result::timed_out;
    // poll() skips a negative descriptor and leaves its revents at 0, which is why a wake_fd of -1
    // is allowed.
    pollfd fds[3] = {{fd, events, 0}, {wake_fd, POLLIN, 0}, {interrupt_watch::fd(), POLLIN, 0}};
    int n = poll(fds, 3, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return wait_result::failed;
    if (n == 0) continue;  // the deadline is checked at the top
    // Being stopped wins over data that arrived at the same moment, so the probe is dropped rather
    // than recorded.
    if (fds[1].revents != 0 || fds[2].revents != 0) return wait_result::stopped;
    // Ready also covers an error or hang-up on fd, which poll() reports unasked; the recv() that
    // follows then tells which it was.
    return wait_result::ready;
  }
}

// Blocks until the wake-up descriptor is written or the time comes; true when stopped.
bool sleep_until(int wake_fd, steady::time_point when) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(when - steady::now()).count();
    // A time already past returns without a look at the descriptors. A stop requested by then is
    // noticed in the waits of the next exchange.
    if (left <= 0) return false;
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {interrupt_watch::fd(), POLLIN, 0}};
    int n = poll(fds, 2, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // no way to wait: stop rather than spin
  }
}

std::string system_error(const char *what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

error_kind connect_fault(int error) {
  switch (error) {
    case ECONNREFUSED:
      return error_kind::refused;
    case ENETUNREACH:
    case EHOSTUNREACH:
      return error_kind::unreachable;
    case ETIMEDOUT:
      return error_kind::timeout;
    default:
      return error_kind::other;
  }
}

// A connection ended without a reply sooner than a reply could have come back: within
// about a round trip (the set-up took one) of the request, as a server that turns
// connections away at accept ends them.
constexpr double AT_ONCE_SLACK_MS = 50.0;

bool turned_away_at_once(const probe_sample &sample, steady::time_point connected) {
  return ms_between(connected, steady::now()) <= 2.0 * sample.connect_ms + AT_ONCE_SLACK_MS;
}

// The bytes of a reply as a person can read them: printable ASCII as it is, the rest as
// \xNN; a text's first line only.
std::string printable(std::string_view bytes, bool first_line) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (first_line && (byte == '\r' || byte == '\n')) break;
    if (byte >= 0x20 && byte < 0x7f) {
      text += c;
    } else {
      text += "\\x";
      text += HEX[byte >> 4];
      text += HEX[byte & 0xf];
    }
  }
  return text;
}

// How much of a wrong reply is shown: enough for a web server's status line.
constexpr std::size_t SHOWN_REPLY_BYTES = 64;
constexpr int MORE_REPLY_WAIT_MS = 20;

// A reply that is not the echo of the request: what came back, with what else the peer
// sent at once (a web server's whole status line), in the sample's words.
void judge_reply(probe_sample &sample, int fd, const unsigned char *reply, std::size_t size,
                 bool closed) {
  std::string bytes(reinterpret_cast<const char *>(reply), size);
  if (!closed) {
    char more[SHOWN_REPLY_BYTES];
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, MORE_REPLY_WAIT_MS) > 0) {
      ssize_t n = recv(fd, more, sizeof more - size, MSG_DONTWAIT);
      if (n > 0) bytes.append(more, static_cast<std::size_t>(n));
    }
  }
  sample.fault = error_kind::protocol;
  sample.http = bytes.rfind("HTTP/", 0) == 0;
  const std::string shown = "\"" + printable(bytes, sample.http) + "\"";
  if (sample.http) {
    sample.error = "it answers as a web server (HTTP) does: " + shown;
  } else if (closed) {
    sample.error =
        "it sent " + std::to_string(size) + " bytes of the 8 of a reply and closed: " + shown;
  } else {
    sample.error = "its reply is not the echo of the probe: " + shown + " came back";
  }
}

// The probe's connection ends with a reset rather than the close's FINs: one frame
// towards the server instead of a FIN and the last ACK, and none back instead of the
// server's FIN, so that the probes weigh less on the stream's queues under load (the
// server takes a reset after its reply as the exchange's end), and the port holds no
// TIME_WAIT.
void abort_on_close(int fd) {
  linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

bool is_echo(const tarvik::ping_request &request, const unsigned char *reply) {
  return std::memcmp(request.data() + 1, reply, tarvik::PING_REPLY_SIZE) == 0;
}

// The servers that echoed a probe of this process, by address and port: a server that
// answered once and then turns a connection away at once is refusing it, not a peer of
// another kind.
std::mutex answered_mutex;
std::set<std::string> answered_servers;

std::string server_key(const client_net::endpoint &to) {
  in_port_t port = 0;
  if (to.address.ss_family == AF_INET)
    port = reinterpret_cast<const sockaddr_in *>(&to.address)->sin_port;
  if (to.address.ss_family == AF_INET6)
    port = reinterpret_cast<const sockaddr_in6 *>(&to.address)->sin6_port;
  return client_net::numeric_address(to.get()) + " " + std::to_string(ntohs(port));
}

void remember_answer(const client_net::endpoint &to) {
  std::string key = server_key(to);
  std::lock_guard<std::mutex> lock(answered_mutex);
  answered_servers.insert(std::move(key));
}

// One probe's exchange, step by step: what the steps share, and what they say back.
struct probe_run {
  probe_run(const client_net::endpoint &to_server, int wake, probe_limits given)
      : to(to_server), wake_fd(wake), limits(given) {}

  const client_net::endpoint &to;
  int wake_fd;
  probe_limits limits;
  probe_sample sample;
  unique_fd sock;  // the probe connection, closed on every way out
  steady::time_point start = steady::now();
  steady::time_point connected;
  tarvik::ping_request request{};
  unsigned char reply[tarvik::PING_REPLY_SIZE] = {};
};

// A step goes on to the next, ends the probe with its sample filled, or is stopped (by
// the wake-up descriptor or the interrupt: no sample).
enum class step { next, ended, stopped };

// The probe's socket, which sends the request at once (no Nagle delay).
step open_socket(probe_run &probe) {
  probe.sock = client_net::stream_socket(probe.to);
  if (!probe.sock) {
    probe.sample.error = system_error("socket", errno);
    probe.sample.fault = error_kind::other;
    return step::ended;
  }
  int on = 1;
  setsockopt(probe.sock.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return step::next;
}

// The set-up: from connect() to the moment the kernel says the connection stands,
// within the connect limit.
step connect_within_limit(probe_run &probe) {
  probe_sample &sample = probe.sample;
  client_net::connect_outcome outcome{client_net::connect_status::failed,
                                      client_net::start_connect(probe.sock.get(), probe.to)};
  if (outcome.error == 0) {
    outcome = client_net::finish_connect(
        probe.sock.get(), probe.start + std::chrono::milliseconds(probe.limits.connect_ms),
        {probe.wake_fd, interrupt_watch::fd()});
  }
  if (outcome.status == client_net::connect_status::stopped) return step::stopped;
  if (outcome.status == client_net::connect_status::timed_out) {
    sample.error = "no connection within " + std::to_string(probe.limits.connect_ms) + " ms";
    sample.fault = error_kind::timeout;
    sample.limit_ms = probe.limits.connect_ms;
    return step::ended;
  }
  if (outcome.status == client_net::connect_status::failed) {
    sample.error = connect_error_text(outcome.error);
    sample.fault = connect_fault(outcome.error);
    return step::ended;
  }
  probe.connected = steady::now();
  sample.connect_ms = ms_between(probe.start, probe.connected);
  return step::next;
}

// The request with the time in microseconds, as the library sends it.
step send_request(probe_run &probe) {
  probe.request = tarvik::encode_ping_request(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(probe.connected.time_since_epoch())
          .count()));
  ssize_t sent = send(probe.sock.get(), probe.request.data(), probe.request.size(), MSG_NOSIGNAL);
  if (sent == static_cast<ssize_t>(probe.request.size())) return step::next;
  probe_sample &sample = probe.sample;
  sample.error = sent < 0 ? system_error("send", errno) : "the request was sent in part";
  sample.fault = sent < 0 && errno == ECONNRESET ? error_kind::reset : error_kind::closed;
  sample.at_once = true;
  return step::ended;
}

// The server ended the connection before the whole reply came: closed it (error 0),
// reset it, or recv failed otherwise.
void ended_before_reply(probe_run &probe, std::size_t got, int error) {
  probe_sample &sample = probe.sample;
  if (error == 0 && got > 0) {
    judge_reply(sample, probe.sock.get(), probe.reply, got, true);
    return;
  }
  if (error == 0 || error == ECONNRESET) {
    sample.error = std::string(error == 0 ? "the server closed" : "the server reset") +
                   " the connection after " +
                   std::to_string(std::lround(ms_between(probe.connected, steady::now()))) +
                   " ms without a reply";
    sample.fault = error == 0 ? error_kind::closed : error_kind::reset;
    sample.at_once = turned_away_at_once(sample, probe.connected);
    return;
  }
  sample.error = system_error("recv", error);
  sample.fault = error_kind::other;
  sample.at_once = false;
}

// The reply's 8 bytes, within the reply limit that the set-up time gives.
step wait_for_reply(probe_run &probe) {
  std::size_t got = 0;
  const int reply_limit_ms = reply_limit(probe.limits, probe.sample.connect_ms);
  const steady::time_point deadline = probe.connected + std::chrono::milliseconds(reply_limit_ms);
  while (got < sizeof probe.reply) {
    const wait_result waited = wait_for(probe.sock.get(), POLLIN, probe.wake_fd, deadline);
    if (waited == wait_result::stopped) return step::stopped;
    if (waited != wait_result::ready) {
      probe.sample.error = "no reply within " + limit_text(reply_limit_ms);
      probe.sample.fault = error_kind::timeout;
      probe.sample.limit_ms = reply_limit_ms;
      return step::ended;
    }
    ssize_t n = recv(probe.sock.get(), probe.reply + got, sizeof probe.reply - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      ended_before_reply(probe, got, 0);
      return step::ended;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      ended_before_reply(probe, got, errno);
      return step::ended;
    }
  }
  return step::next;
}

// A tarvik server sends the request's 8 timestamp bytes back unchanged: anything else
// came from a peer that does not speak the protocol. An echo ends the exchange with the
// reset.
void classify_reply(probe_run &probe) {
  if (!is_echo(probe.request, probe.reply)) {
    judge_reply(probe.sample, probe.sock.get(), probe.reply, sizeof probe.reply, false);
    return;
  }
  probe.sample.reply_ms = ms_between(probe.connected, steady::now());
  probe.sample.ok = true;
  abort_on_close(probe.sock.get());
  remember_answer(probe.to);
}

}  // namespace

bool answered_before(const client_net::endpoint &to) {
  std::string key = server_key(to);
  std::lock_guard<std::mutex> lock(answered_mutex);
  return answered_servers.count(key) != 0;
}

probe_address resolve_probe_address(const std::string &host, int port) {
  probe_address result;
  result.endpoint = client_net::resolve_endpoint(host, port, &result.error);
  return result;
}

std::optional<probe_sample> probe_exchange(const client_net::endpoint &to, int wake_fd,
                                           steady::time_point origin, probe_limits limits) {
  probe_run probe(to, wake_fd, limits);
  probe.sample.elapsed_ms = ms_between(origin, probe.start);
  step done = open_socket(probe);
  if (done == step::next) done = connect_within_limit(probe);
  if (done == step::next) done = send_request(probe);
  if (done == step::next) done = wait_for_reply(probe);
  if (done == step::stopped) return std::nullopt;
  if (done == step::next) classify_reply(probe);
  return probe.sample;
}

// One probe on a thread of its own; done is set when the thread has nothing left to do.
struct latency_prober::probe_thread {
  std::atomic<bool> done{false};
  std::thread thread;
};

latency_prober::latency_prober(const std::string &host, int port, steady::time_point origin,
                               probe_listener listener, probe_schedule schedule)
    : host_(host),
      port_(port),
      origin_(origin),
      listener_(std::move(listener)),
      schedule_(std::move(schedule)) {
  schedule_fd_.reset(eventfd(0, EFD_CLOEXEC));
  abandon_fd_.reset(eventfd(0, EFD_CLOEXEC));
  if (!schedule_fd_ || !abandon_fd_)
    throw std::system_error(errno, std::generic_category(), "eventfd");
  thread_ = std::thread([this] { run(); });
}

latency_prober::~latency_prober() { stop(); }

namespace {
void signal_fd(int fd) {
  std::uint64_t one = 1;
  // An eventfd write of 8 bytes cannot be short; it fails only on overflow, which a few
  // writes cannot reach.
  [[maybe_unused]] ssize_t written = write(fd, &one, sizeof one);
}
}  // namespace

std::vector<probe_sample> latency_prober::stop() { return collect(true); }

std::vector<probe_sample> latency_prober::finish() { return collect(false); }

std::vector<probe_sample> latency_prober::collect(bool abandon) {
  if (thread_.joinable()) {
    signal_fd(schedule_fd_.get());
    thread_.join();
  }
  if (abandon) signal_fd(abandon_fd_.get());
  reap(true);
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<probe_sample> sorted = samples_;
  std::stable_sort(sorted.begin(), sorted.end(), [](const probe_sample &a, const probe_sample &b) {
    return a.elapsed_ms < b.elapsed_ms;
  });
  return sorted;
}

void latency_prober::reap(bool all) {
  for (auto it = probes_.begin(); it != probes_.end();) {
    if (all || (*it)->done.load()) {
      (*it)->thread.join();
      it = probes_.erase(it);
    } else {
      ++it;
    }
  }
}

void latency_prober::start_probe(const client_net::endpoint &to, steady::time_point slot,
                                 probe_limits limits) {
  auto probe = std::make_unique<probe_thread>();
  probe_thread *self = probe.get();
  self->thread = std::thread([this, self, to, slot, limits] {
    std::optional<probe_sample> sample = probe_exchange(to, abandon_fd_.get(), origin_, limits);
    if (sample) {
      // Stamped with its slot, not with the moment its thread came to run.
      sample->elapsed_ms = ms_between(origin_, slot);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        samples_.push_back(*sample);
      }
      if (listener_) listener_(*sample);
    }
    self->done.store(true);
  });
  probes_.push_back(std::move(probe));
}

void latency_prober::run() {
  probe_address to = resolve_probe_address(host_, port_);
  steady::time_point next = steady::now() + schedule_.first;
  for (;;) {
    if (sleep_until(schedule_fd_.get(), next)) return;
    steady::time_point started = steady::now();
    reap(false);
    if (!to.endpoint) {
      probe_sample sample;
      sample.elapsed_ms = ms_between(origin_, started);
      sample.error = to.error;
      sample.fault = error_kind::resolve;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        samples_.push_back(sample);
      }
      if (listener_) listener_(sample);
      return;
    }
    bool skipped = schedule_.skip && schedule_.skip();
    if (!skipped && probes_.size() < static_cast<std::size_t>(MAX_PROBES_IN_FLIGHT))
      start_probe(*to.endpoint, started, schedule_.limits ? schedule_.limits() : probe_limits{});
    std::optional<std::chrono::milliseconds> gap = std::chrono::milliseconds(PROBE_INTERVAL_MS);
    if (schedule_.gap) gap = schedule_.gap();
    if (!gap) return;
    next = started + std::max(*gap, std::chrono::milliseconds(PROBE_INTERVAL_MS));
  }
}

}  // namespace tarvik::cli
