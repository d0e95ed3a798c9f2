#include "test_support.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "blocking_io.h"
#include "loopback_client.h"
#include "wire_protocol.h"

namespace tarvik::server::testing {

unique_fd connect_loopback(int port, bool ipv6, int timeout_ms) {
  return tarvik_test::connect_loopback(port,
                                       {.ipv6 = ipv6, .timeout_ms = timeout_ms, .no_delay = true});
}

unique_fd connect_like_a_link(int port, const link_options &options) {
  return tarvik_test::connect_loopback(port, {.timeout_ms = 3000,
                                              .segment_bytes = options.segment_bytes,
                                              .receive_buffer = options.receive_buffer,
                                              .source = options.source});
}

unique_fd accepted_loopback_pair(unique_fd *client, int client_receive_buffer,
                                 const std::function<void(int)> &prepare_listener) {
  unique_fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!listener ||
      ::bind(listener.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    return {};
  }
  if (prepare_listener) {
    prepare_listener(listener.get());
  }
  client->reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client_receive_buffer > 0) {
    (void)::setsockopt(client->get(), SOL_SOCKET, SO_RCVBUF, &client_receive_buffer,
                       sizeof client_receive_buffer);
  }
  const timeval limit{3, 0};
  (void)::setsockopt(client->get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)::setsockopt(client->get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(client->get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    return {};
  }
  return unique_fd(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
}

namespace {

// An IPv4 address as /proc/net/tcp prints it (in hex, in the host's byte order), as
// text ("127.0.0.1"); empty when it is not one.
std::string table_address_text(const std::string &hex) {
  char text[INET_ADDRSTRLEN] = {};
  // Eight hex digits are exactly 32 bits, so the narrowing below loses nothing.
  if (hex.size() != 8) {
    return "";
  }
  // The number is copied to memory as it stands, without a byte swap: on a little-endian host
  // "0100007F" becomes the bytes 7F 00 00 01, which is 127.0.0.1.
  const auto word = static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16));
  in_addr address{};
  std::memcpy(&address, &word, sizeof word);
  return ::inet_ntop(AF_INET, &address, text, sizeof text) != nullptr ? text : "";
}

std::string endpoint_text(const std::string &address, int port) {
  return address + ":" + std::to_string(port);
}

}  // namespace

std::vector<tcp_socket_entry> tcp_sockets_on_port(int port) {
  std::vector<tcp_socket_entry> found;
  // The kernel writes the table a page at a time and finds its place again for the
  // next page; while connections come and go by the thousand, one reading can list
  // the same connection twice, or many times (one of them 165 times in one reading,
  // seen beside the flood tests). A connection is its two addresses, which no other
  // connection shares; the listeners of one port share theirs, not their inodes.
  std::set<std::string> listed;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    // "  0: 0100007F:9C40 0100007F:D2A4 01 00000000:00000000 00:00000000 00000000 0 0 81234 ..."
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    const std::size_t at = local.rfind(':');
    const std::size_t remote_at = remote.rfind(':');
    const std::size_t split = queues.find(':');
    if (at == std::string::npos || remote_at == std::string::npos || split == std::string::npos ||
        std::stol(local.substr(at + 1), nullptr, 16) != port ||
        table_address_text(local.substr(0, at)) != "127.0.0.1") {
      continue;
    }
    tcp_socket_entry entry;
    entry.state = static_cast<int>(std::stol(state, nullptr, 16));
    if (!listed.insert(local + " " + remote + (entry.state == TCP_STATE_LISTEN ? " " + inode : ""))
             .second) {
      continue;
    }
    entry.remote =
        endpoint_text(table_address_text(remote.substr(0, remote_at)),
                      static_cast<int>(std::stol(remote.substr(remote_at + 1), nullptr, 16)));
    entry.send_queue = std::stol(queues.substr(0, split), nullptr, 16);
    entry.receive_queue = std::stol(queues.substr(split + 1), nullptr, 16);
    found.push_back(entry);
  }
  return found;
}

std::string local_endpoint(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  char text[INET_ADDRSTRLEN] = {};
  if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
      address.sin_family != AF_INET ||
      ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) {
    return "";
  }
  return endpoint_text(text, ntohs(address.sin_port));
}

int local_port(int fd) {
  // Large enough for either family; ss_family then tells which layout to read the port from.
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    return -1;
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
}

int unacknowledged(int fd) {
  // Stays -1 when the ioctl fails, which sets a failure apart from an empty queue.
  int queued = -1;
  (void)::ioctl(fd, SIOCOUTQ, &queued);
  return queued;
}

bool send_all(int fd, std::span<const unsigned char> bytes) {
  return tarvik_test::send_all(fd, bytes.data(), bytes.size());
}

bool send_text(int fd, const std::string &bytes) {
  return tarvik_test::send_all(fd, bytes.data(), bytes.size());
}

std::vector<unsigned char> recv_exact(int fd, std::size_t n) {
  std::vector<unsigned char> out(n);
  // Cuts the buffer to what really arrived, so the caller can tell a short read by its size.
  out.resize(tarvik_test::receive_until(fd, out.data(), n).bytes);
  return out;
}

close_kind wait_for_close(int fd, int timeout_ms, std::uint64_t *received) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<unsigned char> sink(1 << 16);
  std::uint64_t total = 0;
  close_kind result = close_kind::still_open;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    pollfd watch{fd, POLLIN, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
    if (ready <= 0) {
      continue;  // time-out (the loop ends) or a signal
    }
    const ssize_t r = ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
    if (r > 0) {
      total += static_cast<std::uint64_t>(r);
      continue;
    }
    if (r == 0) {
      result = close_kind::end_of_stream;
      break;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
      continue;
    }
    result = close_kind::reset;
    break;
  }
  if (received != nullptr) {
    *received = total;
  }
  return result;
}

std::function<void(const connection_record &)> record_log::sink() {
  // The callback holds its own reference to the shared state, so it may still be called after the
  // log itself is gone.
  auto state = state_;
  return [state](const connection_record &record) {
    std::lock_guard<std::mutex> hold(state->lock);
    state->records.push_back(record);
    state->changed.notify_all();
  };
}

std::vector<connection_record> record_log::wait_for(
    const std::function<bool(const connection_record &)> &match, std::size_t count,
    int timeout_ms) {
  std::unique_lock<std::mutex> hold(state_->lock);
  std::vector<connection_record> found;
  state_->changed.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] {
    found.clear();
    for (const connection_record &r : state_->records) {
      if (match(r)) {
        found.push_back(r);
      }
    }
    return found.size() >= count;
  });
  return found;
}

std::vector<connection_record> record_log::all() {
  std::lock_guard<std::mutex> hold(state_->lock);
  // The copy is made before the lock is released.
  return state_->records;
}

running_server::running_server(limits limit, bool use_splice, int workers) {
  config cfg;
  cfg.listen = {"127.0.0.1"};
  // With port 0 the real port is known only after the start; port() asks the server for it.
  cfg.ports = {0};
  cfg.workers = workers;
  cfg.limit = limit;
  cfg.use_splice = use_splice;
  cfg.on_connection = records.sink();
  srv = std::make_unique<server>(cfg);
  // A failed start does not throw: tests check `started` and print `error`.
  started = srv->start(&error);
}

exchange_kind exchange_of_request(char first_byte) {
  // The cast keeps bytes from 0x80 up from turning negative where char is signed; they fall to the
  // default.
  switch (static_cast<unsigned char>(first_byte)) {
    case REQUEST_PING:
      return exchange_kind::probe;
    case REQUEST_DOWNLOAD:
      return exchange_kind::download;
    case REQUEST_UPLOAD:
      return exchange_kind::upload;
    default:
      return exchange_kind::none;
  }
}

}  // namespace tarvik::server::testing
