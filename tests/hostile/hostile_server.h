// A fake tarvik server on loopback that misbehaves on purpose. At the start of a run it
// takes a seed; every connection accepted during the run draws its own misbehaviour
// from that seed and the connection's place in the run, so a seed replays exactly.
//
// Each connection is served by a thread of its own; every wait of those threads also
// watches a wake-up descriptor, so end_run() stops them all promptly whatever they are
// doing and leaves only the server's permanent descriptors and threads behind.
//
// Beside the serving listener there is a stalled one: its accept queue is full and
// never accepted from, so the kernel drops every connection attempt to it and a client
// waits until its own connect limit runs out.
#ifndef TARVIK_TESTS_HOSTILE_HOSTILE_SERVER_H
#define TARVIK_TESTS_HOSTILE_HOSTILE_SERVER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "unique_fd.h"

namespace tarvik_hostile {

using tarvik::unique_fd;

enum class misbehaviour {
  well,          // serves the exchange properly
  trickle,       // answers or reads one byte at a time, a few milliseconds apart
  garbage,       // sends random bytes at once, before reading anything, then reads
  silence,       // reads everything and never sends
  partial,       // part of the answer (or of the reading), then silence
  early_close,   // closes after reading a few bytes, or half-closes and closes a little later
  reset,         // serves properly, but resets the connection at a random moment
  never_read,    // accepts and then neither reads nor sends
  short_stream,  // serves the exchange for a number of bytes, then closes
};

const char *misbehaviour_name(misbehaviour what);

// The exchange a connection carries, known to a test from the order of its connections.
enum class exchange { ping, download, upload };

// Whether the client can still complete the exchange against this misbehaviour: then a
// correct client must return a result rather than fail.
bool harmless(misbehaviour what, exchange kind);

inline constexpr int TRICKLE_GAP_MAX_MS = 20;
inline constexpr int RESET_DELAY_MAX_MS = 150;

struct connection_plan {
  misbehaviour what = misbehaviour::well;
  int gap_ms = 0;         // trickle gap; delay before a reset; linger after a half-close
  std::size_t bytes = 0;  // garbage length, partial length, bytes read before closing
};

std::string describe(const connection_plan &plan);

class hostile_server {
 public:
  hostile_server();
  ~hostile_server();
  hostile_server(const hostile_server &) = delete;
  hostile_server &operator=(const hostile_server &) = delete;

  // Binds both listeners on 127.0.0.1 and starts accepting. False with a reason.
  bool start(std::string *error);

  int port() const { return port_; }
  int stalled_port() const { return stalled_port_; }

  // Starts a run: from now on each accepted connection misbehaves with the chance
  // hostile_share (0.0 to 1.0), as drawn from seed and its place in the run.
  void begin_run(std::uint64_t seed, double hostile_share);

  // Starts a run in which every connection follows the same plan.
  void begin_fixed_run(const connection_plan &plan);

  // Ends the run: closes every connection of it, joins their threads and returns the
  // plans the connections got, in the order they were accepted.
  std::vector<connection_plan> end_run();

  // Ends any run and stops accepting; joins every thread. Also done by the destructor.
  void stop();

 private:
  struct connection_thread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  void accept_loop();
  void admit(unique_fd connection);
  void reap_finished_locked();

  unique_fd listener_;
  unique_fd stalled_listener_;
  unique_fd stalled_filler_;
  unique_fd accept_wake_;  // eventfd: readable when the acceptor is to stop
  unique_fd run_wake_;     // eventfd: readable when the run's connections are to stop
  int port_ = 0;
  int stalled_port_ = 0;
  std::thread acceptor_;

  std::mutex mutex_;
  bool run_active_ = false;
  std::uint64_t seed_ = 0;
  double hostile_share_ = 0.0;
  bool fixed_ = false;
  connection_plan fixed_plan_;
  std::vector<connection_plan> plans_;
  std::vector<connection_thread> threads_;
};

}  // namespace tarvik_hostile

#endif
