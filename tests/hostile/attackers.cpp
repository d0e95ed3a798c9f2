#include "attackers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <thread>
#include <vector>

#include "unique_fd.h"

namespace tarvik_hostile {

namespace {

using tarvik::unique_fd;

// Upper bound on the rounds of any attacker's loop, beside its deadline.
inline constexpr int MAX_ROUNDS = 200000;
inline constexpr int CONNECT_WAIT_MS = 1000;

bool before(const attack_target &t) { return attack_clock::now() < t.deadline; }

// A connection from the attacker's own address, or an empty owner when it did not
// complete within a second.
unique_fd open_from(const attack_target &t, attack_counts *c) {
  unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  // The port is chosen at connect time, per destination, so thousands of connections
  // from one address do not run out of ports.
  const int one = 1;
  setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, t.source.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<std::uint16_t>(t.port));
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd.get(), reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
    ++c->refused;
    return unique_fd();
  }
  if (connect(fd.get(), reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0) {
    pollfd p{fd.get(), POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (errno != EINPROGRESS || poll(&p, 1, CONNECT_WAIT_MS) != 1 ||
        getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      ++c->refused;
      return unique_fd();
    }
  }
  ++c->opened;
  return fd;
}

void send_bytes(int fd, const std::vector<unsigned char> &bytes) {
  if (!bytes.empty()) send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void reset(unique_fd &fd) {
  const linger abort_on_close{1, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  fd.reset();
}

// True when the server has closed or reset the connection.
bool gone(int fd) {
  unsigned char scratch[4096];
  const ssize_t n = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
}

void note_held(attack_counts *c, std::size_t held) {
  long most = c->held_most.load();
  while (static_cast<long>(held) > most &&
         !c->held_most.compare_exchange_weak(most, static_cast<long>(held))) {
  }
}

// Drops every held connection that the server has closed, counting it; waits up to
// wait_ms for the first closure.
void drop_closed(std::vector<unique_fd> &held, attack_counts *c, int wait_ms) {
  std::vector<pollfd> fds;
  for (const auto &fd : held) fds.push_back({fd.get(), POLLIN | POLLRDHUP, 0});
  if (poll(fds.data(), fds.size(), wait_ms) <= 0) return;
  for (std::size_t i = fds.size(); i-- > 0;) {
    if (fds[i].revents != 0 && gone(fds[i].fd)) {
      ++c->closed_by_server;
      held[i] = std::move(held.back());
      held.pop_back();
    }
  }
}

// Holds a set of connections: refills it up to `count` with `make`, and drops every
// connection that the server closes. The last 600 ms open nothing, so that what is
// still held at the end is what the server admitted: long enough for a server slowed
// by a sanitizer to have accepted (and evicted or refused) what waits in its backlog,
// and shorter than the request time-out of the attack tests, which would otherwise
// close the connections it admitted before they are counted.
template <typename Make>
void hold(const attack_target &t, int count, attack_counts *c, Make make) {
  std::vector<unique_fd> held;
  const auto stop_opening = t.deadline - std::chrono::milliseconds(600);
  for (int round = 0; round < MAX_ROUNDS && before(t); ++round) {
    const bool opening = attack_clock::now() < stop_opening;
    for (int i = 0; opening && i < 64 && static_cast<int>(held.size()) < count; ++i) {
      unique_fd fd = make();
      if (fd) held.push_back(std::move(fd));
    }
    note_held(c, held.size());
    drop_closed(held, c, 20);
  }
  drop_closed(held, c, 0);
  c->held_at_end = static_cast<long>(held.size());
}

}  // namespace

void slowloris(const attack_target &t, int count, attack_counts *c) {
  std::minstd_rand random(static_cast<unsigned>(count));
  hold(t, count, c, [&] {
    unique_fd fd = open_from(t, c);
    // Half send nothing; the other half the start of a probe request.
    if (fd && random() % 2 == 0) send_bytes(fd.get(), {'P', 1, 2});
    return fd;
  });
}

void flood(const attack_target &t, int count, attack_counts *c) {
  hold(t, count, c, [&] { return open_from(t, c); });
}

void reset_mid_stream(const attack_target &t, unsigned seed, attack_counts *c) {
  std::minstd_rand random(seed);
  const std::vector<unsigned char> data(65536, 0x55);
  for (int round = 0; round < MAX_ROUNDS && before(t); ++round) {
    unique_fd fd = open_from(t, c);
    if (!fd) continue;
    const auto until = attack_clock::now() + std::chrono::milliseconds(random() % 30);
    switch (random() % 3) {
      case 0: {  // a probe, cut anywhere in its request
        std::vector<unsigned char> probe(1 + random() % 9, 0);
        probe[0] = 'P';
        send_bytes(fd.get(), probe);
        break;
      }
      case 1:  // a download, read for a moment
        send_bytes(fd.get(), {'D'});
        while (attack_clock::now() < until) gone(fd.get());
        break;
      default:  // an upload, sent for a moment
        send_bytes(fd.get(), {'U'});
        while (attack_clock::now() < until) send_bytes(fd.get(), data);
        break;
    }
    reset(fd);
  }
}

void garbage_and_partial(const attack_target &t, unsigned seed, attack_counts *c) {
  std::minstd_rand random(seed);
  for (int round = 0; round < MAX_ROUNDS && before(t); ++round) {
    unique_fd fd = open_from(t, c);
    if (!fd) continue;
    const auto kind = random() % 3;
    if (kind == 0) {
      // Garbage: the server must close at once on a first byte that is no request.
      std::vector<unsigned char> bytes(1 + random() % 512);
      for (auto &b : bytes) b = static_cast<unsigned char>(random());
      if (bytes[0] == 'P' || bytes[0] == 'D' || bytes[0] == 'U') bytes[0] = 'X';
      send_bytes(fd.get(), bytes);
      pollfd p{fd.get(), POLLIN | POLLRDHUP, 0};
      if (poll(&p, 1, 200) == 1 && gone(fd.get())) ++c->closed_by_server;
    } else {
      std::vector<unsigned char> probe(1 + random() % 8, 7);
      probe[0] = 'P';
      send_bytes(fd.get(), probe);
      if (kind == 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 100));
        reset(fd);
      }
    }
  }
}

void never_reading(const attack_target &t, int count, attack_counts *c) {
  const std::vector<unsigned char> data(65536, 0xAA);
  std::vector<unique_fd> downloads;
  std::vector<unique_fd> uploads;
  for (int round = 0; round < MAX_ROUNDS && before(t); ++round) {
    while (static_cast<int>(downloads.size()) < count && before(t)) {
      unique_fd fd = open_from(t, c);
      if (!fd) break;
      send_bytes(fd.get(), {'D'});
      downloads.push_back(std::move(fd));
    }
    while (static_cast<int>(uploads.size()) < count && before(t)) {
      unique_fd fd = open_from(t, c);
      if (!fd) break;
      send_bytes(fd.get(), {'U'});
      uploads.push_back(std::move(fd));
    }
    note_held(c, downloads.size() + uploads.size());
    // Uploads that never end: the stream limit closes them, and the next send fails.
    for (std::size_t i = uploads.size(); i-- > 0;) {
      const ssize_t n =
          send(uploads[i].get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        ++c->closed_by_server;
        uploads[i] = std::move(uploads.back());
        uploads.pop_back();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace tarvik_hostile
