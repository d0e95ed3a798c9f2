// tarvik-bench-download-load: N downloads at once from one server, received by a few
// threads with epoll. After a warm-up that lets every stream get going, it counts what
// each stream receives in a common window and reports the total and how evenly the
// streams shared it.
//
//   tarvik-bench-download-load HOST PORT --streams 100 --duration-ms 3000
#include <sys/epoll.h>
#include <sys/socket.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bench_net.h"
#include "bench_options.h"
#include "load_streams.h"
#include "wire_protocol.h"

namespace {

using tarvik::bench::load_stream;

constexpr int RECEIVE_BYTES = 65536;
// Bounds how late a quiet thread notices the window opening or closing, as epoll_wait would
// otherwise sleep until data came.
constexpr int WAIT_SLICE_MS = 10;

// Reads once from a ready stream: what came, or -1 when the server closed or reset it.
ssize_t receive_once(load_stream &s, std::vector<unsigned char> &scratch) {
  const ssize_t n = recv(s.fd.get(), scratch.data(), scratch.size(), 0);
  if (n > 0) return n;
  return n == 0 || (errno != EAGAIN && errno != EINTR) ? -1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"Many downloads at once from one server; the total and how evenly it is shared."};
  tarvik::bench::load_options options;
  int sources = 0;
  int buffer_bytes = tarvik::bench::SOCKET_BUFFER_BYTES;
  int read_bytes = RECEIVE_BYTES;
  bool spin = false;
  tarvik::bench::add_load_options(app, options, "concurrent downloads", "receiving threads");
  app.add_option("--sources", sources,
                 "spread the streams over this many loopback source addresses; 0: none")
      ->capture_default_str()
      ->check(CLI::Range(0, 60000));
  tarvik::bench::add_buffer_option(app, buffer_bytes);
  app.add_option("--read-bytes", read_bytes, "bytes asked of each recv() call")
      ->capture_default_str()
      ->check(CLI::Range(1, 1 << 24));
  app.add_flag("--spin", spin,
               "never sleep waiting for data: on loopback a sleeping receiver's wake-ups run on "
               "the sender's CPUs");
  CLI11_PARSE(app, argc, argv);

  const auto server =
      tarvik::bench::resolve_server("tarvik-bench-download-load", options.host, options.port);
  if (!server) return 1;
  tarvik::bench::raise_descriptor_limit();

  std::map<std::string, std::int64_t> errors;
  std::vector<load_stream> streams = tarvik::bench::open_load_streams(
      *server, options.streams, tarvik::REQUEST_DOWNLOAD, sources, buffer_bytes, errors);

  // Each thread reads once from every ready stream at a wake-up; with `spin` it never
  // sleeps in epoll_wait but asks again at once, as a receiver kept busy by its streams
  // does.
  const tarvik::bench::load_window w = tarvik::bench::run_shares(
      streams, options,
      [&](std::size_t first, std::size_t step, tarvik::bench::load_window window) {
        std::vector<unsigned char> scratch(static_cast<std::size_t>(read_bytes));
        tarvik::bench::move_share(streams, first, step, window, EPOLLIN, spin ? 0 : WAIT_SLICE_MS,
                                  [&scratch](load_stream &s) { return receive_once(s, scratch); });
      });
  return tarvik::bench::report_load(options.streams, streams, w, errors);
}
