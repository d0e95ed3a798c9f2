// tarvik-bench-upload-load: N uploads at once to one server, sent by a few threads with
// epoll from one shared block of data. After a warm-up that lets every stream get
// going, it counts what each stream hands to the kernel in a common window (with the
// socket buffers full at both ends of the window, what the server took in) and reports
// the total and how evenly the streams shared it.
//
//   tarvik-bench-upload-load HOST PORT --streams 100 --duration-ms 3000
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

constexpr std::size_t SEND_BYTES = 65536;
constexpr int WAIT_SLICE_MS = 10;

// Sends once on a writable stream: what the kernel took, or -1 when the server closed
// or reset it.
ssize_t send_once(load_stream &s, const std::vector<unsigned char> &payload) {
  const ssize_t n = send(s.fd.get(), payload.data(), payload.size(), MSG_NOSIGNAL);
  if (n > 0) return n;
  return n < 0 && errno != EAGAIN && errno != EINTR ? -1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"Many uploads at once to one server; the total and how evenly it is shared."};
  tarvik::bench::load_options options;
  int buffer_bytes = tarvik::bench::SOCKET_BUFFER_BYTES;
  tarvik::bench::add_load_options(app, options, "concurrent uploads", "sending threads");
  tarvik::bench::add_buffer_option(app, buffer_bytes);
  CLI11_PARSE(app, argc, argv);

  const auto server =
      tarvik::bench::resolve_server("tarvik-bench-upload-load", options.host, options.port);
  if (!server) return 1;
  tarvik::bench::raise_descriptor_limit();

  std::map<std::string, std::int64_t> errors;
  std::vector<load_stream> streams = tarvik::bench::open_load_streams(
      *server, options.streams, tarvik::REQUEST_UPLOAD, 0, buffer_bytes, errors);

  // What every stream sends: one block of bytes that are not all alike, as the
  // library's upload payload is not.
  std::vector<unsigned char> payload(SEND_BYTES);
  for (std::size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<unsigned char>((i * 131) >> 3);

  const tarvik::bench::load_window w = tarvik::bench::run_shares(
      streams, options,
      [&](std::size_t first, std::size_t step, tarvik::bench::load_window window) {
        tarvik::bench::move_share(streams, first, step, window, EPOLLOUT, WAIT_SLICE_MS,
                                  [&payload](load_stream &s) { return send_once(s, payload); });
      });
  return tarvik::bench::report_load(options.streams, streams, w, errors);
}
