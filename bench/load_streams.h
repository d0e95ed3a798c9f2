// What the programs that load one server with many streams at once share
// (tarvik-bench-download-load, tarvik-bench-upload-load): their common options, the
// streams opened with their request, a counted window after a warm-up, the threads that
// each move a share of the streams with epoll, and the one report of the total and of
// how evenly the streams shared it.
#ifndef TARVIK_BENCH_LOAD_STREAMS_H
#define TARVIK_BENCH_LOAD_STREAMS_H

#include <sys/epoll.h>
#include <sys/types.h>

#include <CLI/CLI.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench_net.h"

namespace tarvik::bench {

// The options of every load program.
struct load_options {
  std::string host;
  int port = 0;
  int streams = 1;
  int duration_ms = 1000;
  int warmup_ms = 500;
  int threads = 0;
};

// Adds host, port, --streams, --duration-ms, --warmup-ms and --threads, in that order;
// `streams_are` and `threads_are` say in the help what they are ("concurrent
// downloads", "receiving threads").
void add_load_options(CLI::App &app, load_options &options, const std::string &streams_are,
                      const std::string &threads_are);

struct load_stream {
  unique_fd fd;
  std::uint64_t bytes = 0;         // Everything moved so far (what the kernel took or gave).
  std::uint64_t window_start = 0;  // bytes when the window opened.
  std::uint64_t window_end = 0;    // bytes when it closed.
  bool ended = false;              // The server closed or reset it.
};

// The counted window, on the monotonic clock.
struct load_window {
  std::int64_t open_ns;
  std::int64_t close_ns;
};

// `count` connections to the server, each from loopback_source(i, sources), tuned with
// buffer_bytes, its one-byte request sent, then made non-blocking; each that failed is
// counted in errors by its step and errno.
std::vector<load_stream> open_load_streams(const endpoint &server, int count, unsigned char request,
                                           int sources, int buffer_bytes,
                                           std::map<std::string, std::int64_t> &errors);

// A thread's share of the streams: first, first + step, ...
using load_share = std::function<void(std::size_t first, std::size_t step, load_window w)>;

// Runs `share` on min(streams, threads, or 8 when threads is 0) threads, with a window
// that opens warmup_ms from now and lasts duration_ms; joins them, shuts every stream
// down and returns the window.
load_window run_shares(std::vector<load_stream> &streams, const load_options &options,
                       const load_share &share);

// Moves data on a share of the streams until the window closes, noting each stream's
// count when the window opens and when it closes. Each wake-up (epoll for `events`,
// waiting at most wait_ms, 0: never sleeping) calls move(stream) once on every ready
// stream, so that no stream can starve the others; move gives the bytes it moved, 0 when
// none could be, or -1 when the stream has ended.
template <class Move>
void move_share(std::vector<load_stream> &streams, std::size_t first, std::size_t step,
                load_window w, std::uint32_t events, int wait_ms, Move move) {
  unique_fd epoll(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return;
  for (std::size_t i = first; i < streams.size(); i += step) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = i;
    epoll_ctl(epoll.get(), EPOLL_CTL_ADD, streams[i].fd.get(), &event);
  }
  epoll_event ready[256];
  bool opened = false;
  for (;;) {
    const std::int64_t now = monotonic_ns();
    if (!opened && now >= w.open_ns) {
      for (std::size_t i = first; i < streams.size(); i += step)
        streams[i].window_start = streams[i].bytes;
      opened = true;
    }
    if (now >= w.close_ns) break;
    const int count = epoll_wait(epoll.get(), ready, 256, wait_ms);
    for (int k = 0; k < count; ++k) {
      load_stream &s = streams[ready[k].data.u64];
      const ssize_t n = move(s);
      if (n > 0) {
        s.bytes += static_cast<std::uint64_t>(n);
      } else if (n < 0) {
        s.ended = true;
        epoll_ctl(epoll.get(), EPOLL_CTL_DEL, s.fd.get(), nullptr);
      }
    }
  }
  for (std::size_t i = first; i < streams.size(); i += step)
    streams[i].window_end = streams[i].bytes;
}

// Prints the one JSON line of a load run: the streams asked for and connected, those
// that ended early, the window's length, the total in Gbit/s, the least, median and
// greatest stream's rate, their fairness, the errors and the program's own usage.
// The exit status: 1 when no stream connected.
int report_load(int streams_wanted, const std::vector<load_stream> &streams, load_window w,
                const std::map<std::string, std::int64_t> &errors);

}  // namespace tarvik::bench

#endif
