#include "fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tarvik_test {

namespace {

// No server outlives this, even when a test forgets to stop it: every wait ends here.
constexpr auto SERVER_LIFETIME = std::chrono::seconds(120);
constexpr std::size_t CHUNK_SIZE = 65536;

std::runtime_error system_error(const std::string &what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

std::string receive_failure(int error) {
  if (error == ECONNRESET) return "reset by client";
  return std::string("recv: ") + std::strerror(error);
}

namespace {

socklen_t loopback_address(address_family family, int port, sockaddr_storage *out) {
  std::memset(out, 0, sizeof *out);
  if (family == address_family::ipv4) {
    auto *in4 = reinterpret_cast<sockaddr_in *>(out);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<std::uint16_t>(port));
    in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof(sockaddr_in);
  }
  auto *in6 = reinterpret_cast<sockaddr_in6 *>(out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(static_cast<std::uint16_t>(port));
  in6->sin6_addr = in6addr_loopback;
  return sizeof(sockaddr_in6);
}

int port_of(const sockaddr_storage &address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
}

int domain_of(address_family family) { return family == address_family::ipv4 ? AF_INET : AF_INET6; }

// Starts a non-blocking connection to the loopback port and waits up to `limit` for it
// to complete. Returns the socket and whether it completed.
unique_fd start_connection(address_family family, int port, std::chrono::milliseconds limit,
                           bool *completed) {
  unique_fd fd(::socket(domain_of(family), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) throw system_error("socket");
  sockaddr_storage address{};
  const socklen_t length = loopback_address(family, port, &address);
  if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&address), length) != 0 &&
      errno != EINPROGRESS) {
    throw system_error("connect to fill the accept queue");
  }
  pollfd p{fd.get(), POLLOUT, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  // poll also reports a refused connection as ready, so SO_ERROR decides whether the connect
  // succeeded.
  int error = 0;
  socklen_t error_length = sizeof error;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &error_length);
  *completed = ready == 1 && error == 0;
  return fd;
}

}  // namespace

const char *loopback_text(address_family family) {
  return family == address_family::ipv4 ? "127.0.0.1" : "::1";
}

fake_server::fake_server(server_script script, address_family family)
    : script_(std::move(script)), family_(family) {
  const auto now = std::chrono::steady_clock::now();
  give_up_at_ = now + SERVER_LIFETIME;
  release_at_ = now;
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) throw system_error("eventfd");
}

std::unique_ptr<fake_server> fake_server::start(server_script script, address_family family,
                                                int port) {
  std::unique_ptr<fake_server> server(new fake_server(std::move(script), family));
  std::string error;
  if (!server->open_listener(port, SOMAXCONN, &error)) throw std::runtime_error(error);
  // The thread keeps a plain pointer. That holds because the server stays at one heap address
  // while its unique_ptr is moved, and the destructor joins the thread before the members go.
  server->thread_ = std::thread([raw = server.get()] { raw->run(); });
  return server;
}

std::unique_ptr<fake_server> fake_server::start_unreachable(server_script script,
                                                            address_family family,
                                                            std::chrono::milliseconds release_after,
                                                            int port) {
  std::unique_ptr<fake_server> server(new fake_server(std::move(script), family));
  std::string error;
  if (!server->open_listener(port, 0, &error) || !server->fill_accept_queue(&error)) {
    throw std::runtime_error(error);
  }
  const auto now = std::chrono::steady_clock::now();
  server->release_at_ =
      release_after >= SERVER_LIFETIME ? server->give_up_at_ : now + release_after;
  server->thread_ = std::thread([raw = server.get()] { raw->run(); });
  return server;
}

fake_server::~fake_server() { stop(); }

bool fake_server::open_listener(int port, int backlog, std::string *error) {
  listener_.reset(::socket(domain_of(family_), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener_) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  if (family_ == address_family::ipv6) {
    const int only = 1;
    ::setsockopt(listener_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  sockaddr_storage address{};
  const socklen_t length = loopback_address(family_, port, &address);
  if (script_.receive_buffer > 0) {
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_RCVBUF, &script_.receive_buffer,
                 sizeof script_.receive_buffer);
  }
  if (::bind(listener_.get(), reinterpret_cast<sockaddr *>(&address), length) != 0) {
    *error = std::string("bind ") + loopback_text(family_) + ": " + std::strerror(errno);
    return false;
  }
  if (::listen(listener_.get(), backlog) != 0) {
    *error = std::string("listen: ") + std::strerror(errno);
    return false;
  }
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr *>(&bound), &bound_length);
  port_ = port_of(bound);
  return true;
}

// With a backlog of 0 the kernel queues one completed connection; once that one sits
// in the queue unaccepted, the queue counts as full and every further SYN is dropped
// (syncookies do not help a full accept queue). A second attempt proves it: it must
// stay pending. It is kept as well, so the queue stays full whatever comes next.
bool fake_server::fill_accept_queue(std::string *error) {
  bool completed = false;
  queue_fillers_.push_back(
      start_connection(family_, port_, std::chrono::milliseconds(2000), &completed));
  if (!completed) {
    *error = "the first connection to the backlog-0 listener did not complete";
    return false;
  }
  queue_fillers_.push_back(
      start_connection(family_, port_, std::chrono::milliseconds(200), &completed));
  if (completed) {
    *error = "the kernel completed a connection although the accept queue was full";
    return false;
  }
  return true;
}

// The order matters: wake the thread, join it, and only then close the descriptors, since the
// thread polls wake_ and listener_ and clears queue_fillers_ itself. A second call, such as the
// destructor's after an explicit stop, returns at once.
void fake_server::stop() {
  if (stopped_) return;
  stopped_ = true;
  const std::uint64_t one = 1;
  // The eventfd stays readable from now on, so every later wait of the thread ends.
  [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  queue_fillers_.clear();
  listener_.reset();
  wake_.reset();
}

// Returns a copy taken under the lock, so the caller can read it while the server goes on. A
// connection still being served is not in it.
std::vector<connection_log> fake_server::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return logs_;
}

// Counts finished connections, and returns at once if count is already reached.
bool fake_server::wait_for_connections(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return finished_.wait_for(lock, limit, [&] { return logs_.size() >= count; });
}

fake_server::wait_result fake_server::wait_for(int fd, short events,
                                               std::chrono::steady_clock::time_point until,
                                               short *revents) const {
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return wait_result::timed_out;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    std::array<pollfd, 2> fds{{{wake_.get(), POLLIN, 0}, {fd, events, 0}}};
    const nfds_t count = fd >= 0 ? 2 : 1;
    const int ready =
        ::poll(fds.data(), count, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) return wait_result::stopping;
    if (ready <= 0) continue;
    if (fds[0].revents != 0) return wait_result::stopping;
    if (count == 2 && fds[1].revents != 0) {
      if (revents != nullptr) *revents = fds[1].revents;
      return wait_result::ready;
    }
  }
}

void fake_server::run() {
  // Only start_unreachable leaves fillers here. Once released, the one that completed is accepted
  // like a client; it sent nothing, so it takes the first index and is logged as "eof before a
  // request".
  if (!queue_fillers_.empty()) {
    if (wait_for(-1, 0, release_at_) == wait_result::stopping) return;
    // Closing the client ends of the fillers lets the queue drain as soon as the loop
    // below accepts them; the next SYN of a pending client then gets through.
    queue_fillers_.clear();
  }
  for (;;) {
    if (wait_for(listener_.get(), POLLIN, give_up_at_) != wait_result::ready) return;
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // These end one attempt, such as a client that gave up before it was accepted; other errors
      // end the loop.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return;
    }
    serve(unique_fd(fd));
  }
}

// Runs on the server's thread, so a second client waits in the accept queue until this one is
// done.
void fake_server::serve(unique_fd conn) {
  connection c;
  c.fd = std::move(conn);
  c.log.index = next_index_++;
  sockaddr_storage peer{};
  socklen_t peer_length = sizeof peer;
  if (::getpeername(c.fd.get(), reinterpret_cast<sockaddr *>(&peer), &peer_length) == 0) {
    c.log.client_port = port_of(peer);
  }
  socklen_t buffer_length = sizeof c.log.receive_buffer_bytes;
  ::getsockopt(c.fd.get(), SOL_SOCKET, SO_RCVBUF, &c.log.receive_buffer_bytes, &buffer_length);

  unsigned char request = 0;
  std::array<unsigned char, 8> timestamp{};
  request_seen seen;
  if (read_exact(c, &request, 1)) {
    c.log.request = request;
    seen = {c.log.index, request, -1, c.log.client_port};
    bool complete = true;
    if (request == 'P') {
      complete = read_exact(c, timestamp.data(), timestamp.size());
      // Raised even if the timestamp was cut off, so ping indexes count requests, not answers.
      seen.ping_index = next_ping_index_++;
    }
    if (complete) {
      // Called on the server's thread, before the answer and without mutex_ held, so the hook can
      // delay the answer or call connections().
      if (script_.on_request) script_.on_request(seen);
      switch (request) {
        case 'P':
          answer_ping(c, seen.ping_index, timestamp);
          break;
        case 'D':
          answer_download(c);
          break;
        case 'U':
          answer_upload(c);
          break;
        default:
          drain_until_client_leaves(c);
          break;
      }
    }
  } else if (c.log.end == "eof") {
    c.log.end = "eof before a request";
  }
  // Closed before the log is published, so whoever sees the log through wait_for_connections knows
  // that this end is already closed.
  c.fd.reset();
  std::lock_guard<std::mutex> lock(mutex_);
  logs_.push_back(std::move(c.log));
  finished_.notify_all();
}

void fake_server::record_received(connection &c, const unsigned char *data,
                                  std::size_t size) const {
  const std::size_t room = script_.record_limit > c.log.received.size()
                               ? script_.record_limit - c.log.received.size()
                               : 0;
  c.log.received.insert(c.log.received.end(), data, data + std::min(room, size));
  c.log.received_total += size;
}

// Tries recv first and waits only on EAGAIN, which a non-blocking socket gives when it is empty.
// On false, c.log.end holds the reason, and bytes that came before it are still logged.
bool fake_server::read_exact(connection &c, unsigned char *out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(c.fd.get(), out + got, size - got, 0);
    if (n > 0) {
      record_received(c, out + got, static_cast<std::size_t>(n));
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      c.log.end = "eof";
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      c.log.end = receive_failure(errno);
      return false;
    }
    const wait_result waited = wait_for(c.fd.get(), POLLIN, give_up_at_);
    if (waited != wait_result::ready) {
      c.log.end = waited == wait_result::stopping ? "stopped" : "gave up";
      return false;
    }
  }
  return true;
}

// Mirrors read_exact with POLLOUT. sent_total counts what the kernel took, which may be more than
// the client received.
bool fake_server::send_all(connection &c, const unsigned char *data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::send(c.fd.get(), data + done, size - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      c.log.sent_total += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      c.log.end = std::string("send: ") + std::strerror(errno);
      return false;
    }
    const wait_result waited = wait_for(c.fd.get(), POLLOUT, give_up_at_);
    if (waited != wait_result::ready) {
      c.log.end = waited == wait_result::stopping ? "stopped" : "gave up";
      return false;
    }
  }
  return true;
}

// Reads until the client closes, keeping only what record_received stores. A stall above 0 makes
// it a slow reader: it pauses each time at least 1 MiB has come in, which is 16 full buffers of
// 65536 bytes.
void fake_server::drain_until_client_leaves(connection &c, std::chrono::milliseconds stall) {
  constexpr std::uint64_t STALL_EVERY = 1u << 20;
  std::array<unsigned char, CHUNK_SIZE> buffer{};
  std::uint64_t since_stall = 0;
  for (;;) {
    const ssize_t n = ::recv(c.fd.get(), buffer.data(), buffer.size(), 0);
    if (n > 0) {
      record_received(c, buffer.data(), static_cast<std::size_t>(n));
      since_stall += static_cast<std::uint64_t>(n);
      if (stall.count() > 0 && since_stall >= STALL_EVERY) {
        since_stall = 0;
        if (wait_for(-1, 0, std::chrono::steady_clock::now() + stall) == wait_result::stopping) {
          c.log.end = "stopped";
          return;
        }
      }
      continue;
    }
    if (n == 0) {
      c.log.end = "eof";
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      c.log.end = receive_failure(errno);
      return;
    }
    const wait_result waited = wait_for(c.fd.get(), POLLIN, give_up_at_);
    if (waited != wait_result::ready) {
      c.log.end = waited == wait_result::stopping ? "stopped" : "gave up";
      return;
    }
  }
}

std::uint64_t received_after(const connection_log &log,
                             std::chrono::steady_clock::time_point moment) {
  std::uint64_t by_then = 0;
  for (const receipt &r : log.receipts) {
    if (r.at <= moment) by_then = r.total;
  }
  return log.receipts.empty() ? 0 : log.receipts.back().total - by_then;
}

unique_fd bind_refusing_port(address_family family, int *port) {
  unique_fd fd(::socket(domain_of(family), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw system_error("socket");
  sockaddr_storage address{};
  const socklen_t length = loopback_address(family, *port, &address);
  if (family == address_family::ipv6) {
    const int only = 1;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), length) != 0) {
    throw system_error(std::string("bind ") + loopback_text(family) + " port " +
                       std::to_string(*port));
  }
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&bound), &bound_length);
  *port = port_of(bound);
  return fd;
}

}  // namespace tarvik_test
