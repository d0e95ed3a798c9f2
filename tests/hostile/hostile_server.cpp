#include "hostile_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hostile_connection.h"
#include "loopback_client.h"
#include "process_census.h"
#include "seeded_random.h"

namespace tarvik_hostile {

using namespace tarvik_test;

namespace {

// Enough for the longest run any test makes (1000 probes) without a refused connect.
inline constexpr int SERVING_BACKLOG = 128;

const misbehaviour HOSTILE_CHOICES[] = {
    misbehaviour::trickle,    misbehaviour::garbage,      misbehaviour::silence,
    misbehaviour::partial,    misbehaviour::early_close,  misbehaviour::reset,
    misbehaviour::never_read, misbehaviour::short_stream,
};

// Reads errno, so call it before anything else can change that. The constant false lets start()
// return the call directly.
bool fail(std::string *error, const char *what) {
  *error = std::string(what) + ": " + std::strerror(errno);
  return false;
}

// A listening socket on 127.0.0.1 with a port chosen by the kernel.
unique_fd listen_loopback(int backlog, int *port, std::string *error) {
  // Non-blocking matters beyond poll: end_run() drains this queue until accept4 fails, and would
  // hang there on a blocking socket.
  unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    fail(error, "socket");
    return fd;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      listen(fd.get(), backlog) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    fail(error, "listen on 127.0.0.1");
    return unique_fd();
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// The eventfd stays readable until its counter is read, so one write wakes every thread that polls
// it, including one that starts polling later.
void signal_wake(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
}

void clear_wake(int fd) {
  std::uint64_t value = 0;
  [[maybe_unused]] const ssize_t n = read(fd, &value, sizeof value);
}

connection_plan draw_plan(std::uint64_t seed, std::size_t index, double hostile_share) {
  // The multiplier is above 2^40, so neighbouring seeds start far apart and their connections do
  // not share generator seeds: seed 1 begins more than 10^12 after seed 0. The order and number of
  // draws below are part of what a seed replays.
  seeded_random random(seed * 0x100000001B3ULL + index);
  connection_plan plan;
  if (random.chance(hostile_share)) {
    plan.what = HOSTILE_CHOICES[random.between(0, std::size(HOSTILE_CHOICES) - 1)];
  }
  switch (plan.what) {
    case misbehaviour::trickle:
      plan.gap_ms = static_cast<int>(random.between(1, TRICKLE_GAP_MAX_MS));
      break;
    case misbehaviour::garbage:
      plan.bytes = static_cast<std::size_t>(random.between(8, 100000));
      break;
    case misbehaviour::partial:
    case misbehaviour::short_stream:
      plan.bytes = static_cast<std::size_t>(random.between(1, 300000));
      break;
    case misbehaviour::early_close:
      plan.bytes = static_cast<std::size_t>(random.between(0, 9));
      // Half the time a half-close first, and reading on for up to 50 ms.
      plan.gap_ms = random.chance(0.5) ? static_cast<int>(random.between(1, 50)) : 0;
      break;
    case misbehaviour::reset:
      plan.gap_ms = static_cast<int>(random.between(0, RESET_DELAY_MAX_MS));
      break;
    default:
      break;
  }
  return plan;
}

}  // namespace

const char *misbehaviour_name(misbehaviour what) {
  switch (what) {
    case misbehaviour::well:
      return "well";
    case misbehaviour::trickle:
      return "trickle";
    case misbehaviour::garbage:
      return "garbage";
    case misbehaviour::silence:
      return "silence";
    case misbehaviour::partial:
      return "partial";
    case misbehaviour::early_close:
      return "early_close";
    case misbehaviour::reset:
      return "reset";
    case misbehaviour::never_read:
      return "never_read";
    case misbehaviour::short_stream:
      return "short_stream";
  }
  return "?";
}

bool harmless(misbehaviour what, exchange kind) {
  switch (what) {
    case misbehaviour::well:
    case misbehaviour::trickle:
    case misbehaviour::garbage:
      return true;
    // A throughput test counts what it gets: silence, a short answer or a server that
    // stops reading only make the figure small.
    case misbehaviour::silence:
    case misbehaviour::partial:
    case misbehaviour::never_read:
      return kind != exchange::ping;
    // A probe gets its whole reply first, a download ends early without an error; an
    // upload fails, since its sends fail once the server has gone.
    case misbehaviour::short_stream:
      return kind != exchange::upload;
    case misbehaviour::early_close:
    case misbehaviour::reset:
      return false;
  }
  return false;
}

// For example, a trickle plan with a gap of 7 gives "trickle(gap 7 ms, 0 bytes)".
std::string describe(const connection_plan &plan) {
  return std::string(misbehaviour_name(plan.what)) + "(gap " + std::to_string(plan.gap_ms) +
         " ms, " + std::to_string(plan.bytes) + " bytes)";
}

hostile_server::hostile_server() = default;

hostile_server::~hostile_server() { stop(); }

bool hostile_server::start(std::string *error) {
  listener_ = listen_loopback(SERVING_BACKLOG, &port_, error);
  if (!listener_) return false;
  // With a backlog of 0 the queue holds one connection; the filler takes that place
  // and is never accepted, so every later SYN is dropped.
  stalled_listener_ = listen_loopback(0, &stalled_port_, error);
  if (!stalled_listener_) return false;
  stalled_filler_ = tarvik_test::connect_loopback(stalled_port_);
  if (!stalled_filler_) {
    return fail(error, "fill the stalled listener");
  }
  accept_wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  run_wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!accept_wake_ || !run_wake_) return fail(error, "eventfd");
  acceptor_ = std::thread([this] { accept_loop(); });
  name_peer_thread(acceptor_.native_handle(), "accept");
  return true;
}

void hostile_server::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{accept_wake_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    // Checked before the listener, so a stop wins over connections still waiting. After EINTR both
    // revents are still 0 and the loop polls again.
    if (fds[0].revents != 0) return;
    if (fds[1].revents == 0) continue;
    // Can fail although poll reported a connection, since end_run() may have drained it in
    // between; the loop then just goes on.
    unique_fd connection(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (connection) admit(std::move(connection));
  }
}

// The lock is held from the run check to the last push_back, so end_run() takes both the plan and
// the thread of a connection or neither.
void hostile_server::admit(unique_fd connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  reap_finished_locked();
  // A connection outside a run is a leftover of the last one: closed at once.
  if (!run_active_) return;
  const std::size_t index = plans_.size();
  const connection_plan plan = fixed_ ? fixed_plan_ : draw_plan(seed_, index, hostile_share_);
  plans_.push_back(plan);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  const int wake = run_wake_.get();
  // Gives each connection of a run its own garbage: seed 5 and index 3 make 3 * 2^32 + 5 =
  // 12884901893.
  const std::uint64_t garbage_seed = seed_ ^ (index << 32);
  // The plan is captured by value because plans_ may reallocate or be swapped away while the
  // thread runs; mutable allows the descriptor to be moved out of the closure.
  std::thread thread([fd = std::move(connection), plan, wake, garbage_seed, finished]() mutable {
    serve_connection(std::move(fd), plan, wake, garbage_seed);
    finished->store(true);
  });
  name_peer_thread(thread.native_handle(), "conn");
  threads_.push_back({std::move(thread), std::move(finished)});
}

// Needs mutex_ held. The flag is the thread's last act, so join() here waits only for its exit and
// barely delays the acceptor.
void hostile_server::reap_finished_locked() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

void hostile_server::begin_run(std::uint64_t seed, double hostile_share) {
  std::lock_guard<std::mutex> lock(mutex_);
  seed_ = seed;
  hostile_share_ = hostile_share;
  fixed_ = false;
  // Restarts the index at 0, on which replay depends. Threads of an earlier run are not touched,
  // so end_run() comes first.
  plans_.clear();
  run_active_ = true;
}

void hostile_server::begin_fixed_run(const connection_plan &plan) {
  std::lock_guard<std::mutex> lock(mutex_);
  seed_ = 0;
  fixed_ = true;
  fixed_plan_ = plan;
  plans_.clear();
  run_active_ = true;
}

std::vector<connection_plan> hostile_server::end_run() {
  std::vector<connection_thread> threads;
  std::vector<connection_plan> plans;
  {
    // With the run marked inactive under the same lock as the swaps, no later connection can add a
    // thread that nobody joins. The joins happen outside the lock, so admit() is not held up by
    // them.
    std::lock_guard<std::mutex> lock(mutex_);
    run_active_ = false;
    threads.swap(threads_);
    plans.swap(plans_);
  }
  if (run_wake_) signal_wake(run_wake_.get());
  for (auto &t : threads) t.thread.join();
  // Only after the last join: cleared sooner, a slow thread could miss the signal; left set, it
  // would stop the next run's connections at once.
  if (run_wake_) clear_wake(run_wake_.get());
  // Connections still queued belong to the run that ended; they are not kept.
  if (listener_) {
    while (true) {
      unique_fd left(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!left) break;
    }
  }
  return plans;
}

// The descriptors are closed after the acceptor has been joined, since it polls them until then. A
// second call, as from the destructor, finds no thread and empty descriptors and does nothing.
void hostile_server::stop() {
  end_run();
  if (acceptor_.joinable()) {
    signal_wake(accept_wake_.get());
    acceptor_.join();
  }
  listener_.reset();
  stalled_filler_.reset();
  stalled_listener_.reset();
  accept_wake_.reset();
  run_wake_.reset();
}

}  // namespace tarvik_hostile
