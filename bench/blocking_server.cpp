// tarvik-blocking-server: the simplest server of the tarvik protocol, one blocking
// thread per connection with plain send and recv of 1 MiB. A yardstick for the
// benchmarks only: it has no limits and must never face a network.
//
//   tarvik-blocking-server --listen 127.0.0.1 --port 0
//
// Prints "listening on ADDRESS:PORT" on stderr once it accepts; SIGINT or SIGTERM stop
// it: it closes every connection, joins every thread and exits 0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blocking_io.h"
#include "unique_fd.h"
#include "wire_protocol.h"

namespace {

using tarvik::unique_fd;

constexpr std::size_t BLOCK_BYTES = 1 << 20;

// Pseudo-random, like the real server's, so that nothing on the path compresses it.
std::vector<unsigned char> make_payload() {
  // The seed is fixed, so each start makes the same block. The multiplication wraps modulo 2^64 by
  // design, and the top byte is taken because the low bits of such a generator repeat after short
  // periods.
  std::vector<unsigned char> bytes(BLOCK_BYTES);
  std::uint64_t state = 0x74617276696BULL;
  for (unsigned char &b : bytes) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    b = static_cast<unsigned char>(state >> 56);
  }
  return bytes;
}

// Runs on the connection's own thread and handles one request, chosen by its first byte; an
// unknown byte ends it without a reply. It leaves fd open on return, because the entry in
// connection_set owns it.
void serve(int fd, const std::vector<unsigned char> &payload) {
  unsigned char request[tarvik::PING_REQUEST_SIZE];
  if (!tarvik_test::receive_exact(fd, request, 1)) {
    return;
  }
  // Stays empty except for an upload, so that idle, ping and download connections do not each cost
  // a block of memory.
  std::vector<unsigned char> sink;
  switch (request[0]) {
    case tarvik::REQUEST_PING:
      // The type byte is already in request[0], so the rest lands behind it and is sent back
      // unchanged as the reply.
      if (tarvik_test::receive_exact(fd, request + 1, tarvik::PING_REPLY_SIZE) &&
          ::send(fd, request + 1, tarvik::PING_REPLY_SIZE, MSG_NOSIGNAL) > 0) {
        (void)::recv(fd, request, 1, 0);  // until the client closes
      }
      break;
    case tarvik::REQUEST_DOWNLOAD:
      // A short send needs no bookkeeping: the next one starts at the front of the block again,
      // and the receiver gets filler either way. The loop ends when the client goes away or
      // stop_all shuts the socket down.
      while (::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL) > 0) {
      }
      break;
    case tarvik::REQUEST_UPLOAD:
      sink.resize(BLOCK_BYTES);
      while (::recv(fd, sink.data(), sink.size(), 0) > 0) {
      }
      break;
    default:
      break;
  }
}

// The connections being served, so that a stop can end each one and join its thread.
class connection_set {
 public:
  // Takes ownership of fd. Finished connections are cleared here, not when they end, so the
  // descriptor of a finished one stays open until the next start or stop_all. The payload is held
  // by reference and must outlive the workers.
  void start(unique_fd fd, const std::vector<unsigned char> &payload) {
    std::lock_guard<std::mutex> hold(lock_);
    reap_locked();
    // The entry must be in the list before its thread starts, as the thread works on it by
    // reference.
    entry &e = entries_.emplace_back();
    e.fd = std::move(fd);
    e.worker = std::thread([&e, &payload] {
      serve(e.fd.get(), payload);
      // Must be the worker's last access to the entry: once done is set, reap_locked may join the
      // thread and erase the entry.
      e.done.store(true);
    });
  }

  // Call it after the acceptor has been joined, or a connection could be added after the clean-up.
  // Joining under lock_ cannot deadlock, since the workers never take it.
  void stop_all() {
    std::lock_guard<std::mutex> hold(lock_);
    // Shut down but not closed: a closed number could be reused while the worker still calls send
    // or recv on it. All are woken before the first join, so that they wind down side by side.
    for (entry &e : entries_) {
      ::shutdown(e.fd.get(), SHUT_RDWR);  // wakes the blocked send or recv
    }
    for (entry &e : entries_) {
      e.worker.join();
    }
    entries_.clear();
  }

 private:
  struct entry {
    unique_fd fd;
    std::thread worker;
    std::atomic<bool> done{false};
  };

  // The caller holds lock_. Each thread is joined before its entry is erased, because destroying a
  // joinable std::thread ends the program.
  void reap_locked() {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->done.load()) {
        it->worker.join();
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex lock_;
  std::list<entry> entries_;  // a list: the threads hold references to their entries
};

unique_fd listen_on(const std::string &host, int port, std::string *shown) {
  sockaddr_storage address{};
  socklen_t length = 0;
  // Two views of the same storage; the address family set below decides which one counts.
  auto &a4 = reinterpret_cast<sockaddr_in &>(address);
  auto &a6 = reinterpret_cast<sockaddr_in6 &>(address);
  if (inet_pton(AF_INET, host.c_str(), &a4.sin_addr) == 1) {
    a4.sin_family = AF_INET;
    a4.sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof a4;
  } else if (inet_pton(AF_INET6, host.c_str(), &a6.sin6_addr) == 1) {
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof a6;
  } else {
    errno = EINVAL;
    return unique_fd();
  }
  unique_fd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  // The chain stops at the first call that fails, which leaves that call's errno for the message
  // in main. SO_REUSEADDR allows a restart on the same port while old connections are still in
  // TIME_WAIT.
  if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), length) != 0 ||
      ::listen(fd.get(), 4096) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    return unique_fd();
  }
  // getsockname has overwritten address, so with port 0 this is the port the kernel chose. IPv6
  // text gets brackets to set it apart from the port, as in [::1]:9000.
  const int bound = ntohs(address.ss_family == AF_INET ? a4.sin_port : a6.sin6_port);
  *shown = (address.ss_family == AF_INET ? host : "[" + host + "]") + ":" + std::to_string(bound);
  return fd;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"tarvik-blocking-server: a blocking thread-per-connection server of the tarvik "
               "protocol, a benchmark yardstick only.",
               "tarvik-blocking-server"};
  std::string host = "127.0.0.1";
  int port = tarvik::DEFAULT_PORT;
  app.add_option("-l,--listen", host, "Numeric address to listen on")->capture_default_str();
  app.add_option("-p,--port", port, "TCP port; 0: a free one")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // inherited by every thread
  ::signal(SIGPIPE, SIG_IGN);

  std::string shown;
  unique_fd listener = listen_on(host, port, &shown);
  if (!listener) {
    std::fprintf(stderr, "tarvik-blocking-server: %s:%d: %s\n", host.c_str(), port,
                 std::strerror(errno));
    return 2;
  }
  unique_fd stop_event(::eventfd(0, EFD_CLOEXEC));
  const std::vector<unsigned char> payload = make_payload();
  connection_set connections;
  std::thread acceptor([&] {
    while (true) {
      pollfd watch[2] = {{listener.get(), POLLIN, 0}, {stop_event.get(), POLLIN, 0}};
      if (::poll(watch, 2, -1) < 0 && errno != EINTR) {
        return;
      }
      if ((watch[1].revents & POLLIN) != 0) {
        return;
      }
      if ((watch[0].revents & POLLIN) != 0) {
        unique_fd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (client) {
          const int on = 1;
          ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          connections.start(std::move(client), payload);
        }
      }
    }
  });
  std::fprintf(stderr, "tarvik-blocking-server: listening on %s\n", shown.c_str());
  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }
  const std::uint64_t one = 1;
  (void)!::write(stop_event.get(), &one, sizeof one);
  acceptor.join();
  listener.reset();
  connections.stop_all();
  return 0;
}
