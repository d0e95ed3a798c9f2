// tarvik-bench-minimal-transfer: the download or upload exchange with nothing in its loop
// but the transfer call. It shows what the same exchange against the same server can
// reach on this machine, so that the library's own cost is the difference.
//
//   tarvik-bench-minimal-transfer download|upload HOST PORT DURATION_MS [--buffer BYTES]
//
// The loop does not look at the clock: a timer thread shuts the socket down when the
// time is up, which makes the blocked recv or send return at once and ends the loop.
#include <sys/socket.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "bench_net.h"
#include "bench_options.h"
#include "json_line.h"
#include "wire_protocol.h"

namespace {

using tarvik::bench::monotonic_ns;

constexpr std::size_t CHUNK_BYTES = 65536;  // What the library asks for per call.

// Shuts the socket down at the deadline, or returns early when told that the loop has
// already ended (the server closed first).
class deadline_timer {
 public:
  deadline_timer(int fd, std::chrono::milliseconds after)
      : thread_([this, fd, after] {
          std::unique_lock lock(mutex_);
          if (!wake_.wait_for(lock, after, [this] { return done_; })) shutdown(fd, SHUT_RDWR);
        }) {}
  ~deadline_timer() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  deadline_timer(const deadline_timer &) = delete;
  deadline_timer &operator=(const deadline_timer &) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;  // Last, so that it starts after the members it uses.
};

std::uint64_t receive_loop(int fd) {
  static unsigned char scratch[CHUNK_BYTES];
  std::uint64_t total = 0;
  ssize_t n;
  while ((n = recv(fd, scratch, sizeof scratch, 0)) > 0) total += static_cast<std::uint64_t>(n);
  return total;
}

std::uint64_t send_loop(int fd) {
  static const unsigned char payload[CHUNK_BYTES] = {};
  std::uint64_t total = 0;
  ssize_t n;
  while ((n = send(fd, payload, sizeof payload, MSG_NOSIGNAL)) > 0)
    total += static_cast<std::uint64_t>(n);
  return total;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"The download or upload exchange with nothing but the transfer call in its loop."};
  std::string mode;
  std::string host;
  int port = 0;
  int duration_ms = 0;
  int buffer_bytes = 0;  // as the library: autotuned buffers
  app.add_option("mode", mode, "download or upload")
      ->required()
      ->check(CLI::IsMember({"download", "upload"}));
  app.add_option("host", host, "server address")->required();
  app.add_option("port", port, "server port")->required()->check(CLI::Range(1, 65535));
  app.add_option("duration_ms", duration_ms, "length of the transfer")
      ->required()
      ->check(CLI::Range(1, 600000));
  tarvik::bench::add_buffer_option(app, buffer_bytes);
  CLI11_PARSE(app, argc, argv);

  const auto server = tarvik::bench::resolve_server("tarvik-bench-minimal-transfer", host, port);
  if (!server) return 1;
  tarvik::bench::unique_fd fd =
      tarvik::bench::connect_with_limit(*server, tarvik::bench::CONNECT_LIMIT_MS, nullptr);
  if (!fd) {
    std::fprintf(stderr, "tarvik-bench-minimal-transfer: connect: %s\n", std::strerror(errno));
    return 1;
  }
  // The connect limit also applied to sends and receives; the transfer runs without one,
  // ended by the timer instead.
  tarvik::bench::set_io_limits(fd.get(), 0);
  tarvik::bench::tune_like_library(fd.get(), buffer_bytes);
  const unsigned char request =
      mode == "download" ? tarvik::REQUEST_DOWNLOAD : tarvik::REQUEST_UPLOAD;
  if (!tarvik::bench::send_all(fd.get(), &request, 1)) {
    std::fprintf(stderr, "tarvik-bench-minimal-transfer: request: %s\n", std::strerror(errno));
    return 1;
  }

  std::uint64_t total = 0;
  const std::int64_t start = monotonic_ns();
  std::int64_t end = start;
  {
    deadline_timer timer(fd.get(), std::chrono::milliseconds(duration_ms));
    total = mode == "download" ? receive_loop(fd.get()) : send_loop(fd.get());
    end = monotonic_ns();
  }
  shutdown(fd.get(), SHUT_RDWR);

  const double seconds = static_cast<double>(end - start) / 1e9;
  tarvik::bench::json_line line;
  line.add("mode", mode)
      .add("bytes", static_cast<std::int64_t>(total))
      .add("seconds", seconds)
      .add("result", seconds > 0 ? static_cast<double>(total) * 8.0 / 1e6 / seconds : 0.0);
  tarvik::bench::add_own_usage(line);
  line.print();
  return 0;
}
