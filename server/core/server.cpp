// The public face of the server core: binds, starts one worker thread per event loop
// and stops them again.
#include "server.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "admission.h"
#include "client_address.h"
#include "cpu_allowance.h"
#include "eviction_board.h"
#include "listener.h"
#include "queue_budget.h"
#include "unique_fd.h"
#include "worker.h"
#include "worker_counts.h"

namespace tarvik::server {

namespace {

// Descriptors kept free of connections for everything else the process does (log
// files, the embedding program's own sockets).
constexpr int SPARE_DESCRIPTORS = 64;
// Fewer connections than this, forced by the open-file limit, make a server that
// cannot serve one full run of a few clients: starting it would only hide the problem.
constexpr long long MIN_USEFUL_CONNECTIONS = 16;
// Attempts at finding one free port for every address when port 0 is asked for.
constexpr int FREE_PORT_ATTEMPTS = 8;
// The queue budget where neither tcp_mem nor the host's memory can be read: a quarter
// of tcp_mem's first figure on a host with 8 GiB of memory.
constexpr std::int64_t FALLBACK_QUEUE_BUDGET = std::int64_t{256} << 20;

// One worker per CPU the process may use (its affinity mask and cgroup quota), unless
// the configuration names a number.
int worker_count(int configured, const cpu_allowance &allowed) {
  return configured > 0 ? configured : allowed.cpus;
}

std::string workers_line(int count, bool configured, const cpu_allowance &allowed) {
  return std::to_string(count) + (count == 1 ? " worker" : " workers") +
         (configured ? " (as configured)" : "") + ": " + describe(allowed);
}

int descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return INT32_MAX;
  }
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT32_MAX));
}

// The checks of a configuration that need no system call; false with the reason.
bool check_config(const config &cfg, std::string *error) {
  if (cfg.ports.empty()) {
    *error = "no port to listen on";
    return false;
  }
  const double rate = cfg.limit.rate_cap_mbps;
  if (!(rate == 0.0 || (rate >= MIN_RATE_CAP_MBPS && rate <= MAX_RATE_CAP_MBPS))) {
    *error = "a rate cap must be 0 (none) or from " +
             std::to_string(MIN_RATE_CAP_MBPS).substr(0, 3) + " to " +
             std::to_string(static_cast<long>(MAX_RATE_CAP_MBPS)) + " Mbit/s";
    return false;
  }
  if (cfg.limit.queue_budget_bytes < 0) {
    *error = "a queue budget must be 0 (the default from tcp_mem) or a number of bytes";
    return false;
  }
  return true;
}

// The workers block every signal: the embedding program decides where its signals are
// handled, and a SIGPIPE (every send takes MSG_NOSIGNAL) would stay on the worker.
class all_signals_blocked {
 public:
  all_signals_blocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~all_signals_blocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  all_signals_blocked(const all_signals_blocked &) = delete;
  all_signals_blocked &operator=(const all_signals_blocked &) = delete;

 private:
  sigset_t saved_{};
};

}  // namespace

struct server::impl {
  config cfg;
  std::mutex control;  // start and stop, one at a time
  bool started = false;
  bool stopped = false;

  mutable std::mutex info;
  std::vector<int> ports;

  std::unique_ptr<admission> admit;
  std::atomic<admission *> admit_view{nullptr};
  // One per worker; kept after stop, so that counts() can always read them.
  std::unique_ptr<worker_counts[]> counts;
  std::atomic<std::size_t> counts_view{0};
  std::size_t pipes_per_worker = 0;      // the zero-copy pipes each worker may hold at once
  std::unique_ptr<queue_budget> budget;  // kept after stop too
  std::atomic<queue_budget *> budget_view{nullptr};
  std::string budget_origin;  // how the budget was chosen, for the start-up report
  unique_fd wake;
  std::unique_ptr<eviction_board> board;  // outlives the workers that share it
  std::vector<std::unique_ptr<worker>> workers;
  std::vector<std::thread> threads;

  void event(event_kind kind, const std::string &text) const {
    if (cfg.on_event) {
      cfg.on_event(server_event{kind, text});
    }
  }
  bool bind_all(const std::vector<listen_endpoint> &endpoints, int count,
                std::vector<std::vector<unique_fd>> *per_worker, std::vector<int> *bound,
                std::string *error);
  bool bind_port(const std::vector<listen_endpoint> &endpoints, int port, int count,
                 std::vector<std::vector<unique_fd>> *per_worker, int *bound, std::string *error);
  bool fit_limits(std::size_t listeners, int count, limits *effective, std::string *error);
  bool make_workers(const limits &effective, std::vector<std::vector<unique_fd>> per_worker,
                    std::string *error);
  bool start_threads(std::string *error);
  void announce(const std::vector<listen_endpoint> &endpoints, const std::vector<int> &bound) const;
  void stop_threads();
};

bool server::impl::bind_port(const std::vector<listen_endpoint> &endpoints, int port, int count,
                             std::vector<std::vector<unique_fd>> *per_worker, int *bound,
                             std::string *error) {
  // Every address gets the same port number, so that "the port" means one thing; with
  // port 0 the first address picks it and, if another address has it taken, the
  // search starts again.
  for (int attempt = 0; attempt < FREE_PORT_ATTEMPTS; ++attempt) {
    std::vector<listener_group> groups;
    int chosen = port;
    bool ok = true;
    for (std::size_t i = 0; i < endpoints.size() && ok; ++i) {
      listener_group group = bind_listeners(endpoints[i], chosen, count);
      if (group.error) {
        *error = group.error.text;
        ok = false;
        if (port != 0 || i == 0 || group.error.code != EADDRINUSE) {
          return false;
        }
      } else {
        chosen = group.port;
        groups.push_back(std::move(group));
      }
    }
    if (!ok) {
      continue;
    }
    for (listener_group &group : groups) {
      for (int w = 0; w < count; ++w) {
        (*per_worker)[static_cast<std::size_t>(w)].push_back(
            std::move(group.sockets[static_cast<std::size_t>(w)]));
      }
    }
    *bound = chosen;
    return true;
  }
  return false;
}

bool server::impl::bind_all(const std::vector<listen_endpoint> &endpoints, int count,
                            std::vector<std::vector<unique_fd>> *per_worker,
                            std::vector<int> *bound, std::string *error) {
  for (const int port : cfg.ports) {
    if (port < 0 || port > 65535) {
      *error = "port " + std::to_string(port) + " is out of range (0 to 65535)";
      return false;
    }
    int got = 0;
    if (!bind_port(endpoints, port, count, per_worker, &got, error)) {
      return false;
    }
    bound->push_back(got);
  }
  return true;
}

void server::impl::stop_threads() {
  if (wake) {
    const std::uint64_t one = 1;
    // An eventfd write of 1 cannot fail short of a counter overflow, which never
    // comes from a single write.
    (void)!::write(wake.get(), &one, sizeof one);
  }
  for (std::thread &t : threads) {
    if (t.joinable()) {
      t.join();
    }
  }
  threads.clear();
  workers.clear();
  board.reset();
  wake.reset();
}

server::server(config cfg) : impl_(std::make_unique<impl>()) { impl_->cfg = std::move(cfg); }

server::~server() { stop(); }

// Connections beyond the descriptor limit could not be accepted anyway; a limit that
// says so up front keeps accept() from failing under load. Should the process run out
// all the same (descriptors taken by the embedding program), the workers refuse what
// they cannot take instead of leaving it in the backlog.
bool server::impl::fit_limits(std::size_t listeners, int count, limits *effective,
                              std::string *error) {
  *effective = cfg.limit;
  const long long reserve =
      SPARE_DESCRIPTORS +
      static_cast<long long>(count) * worker::descriptors_besides_connections(listeners);
  const long long room = std::max(1LL, static_cast<long long>(descriptor_limit()) - reserve);
  // One descriptor for each connection; the zero-copy path's pipes (two each) come
  // from a pool that a stream draws on only while it streams, and a stream that finds
  // none takes the plain path. The pool has what the connections leave, and at least
  // a ninth of the room when the limit is lowered.
  const long long most = cfg.use_splice ? room * 8 / 9 : room;
  const long long cap =
      effective->max_connections > 0 ? std::min<long long>(effective->max_connections, most) : most;
  const long long pipes = cfg.use_splice ? std::min(cap, (room - cap) / 2) : 0;
  if (most < MIN_USEFUL_CONNECTIONS && cap == most) {
    *error = "the open-file limit (" + std::to_string(descriptor_limit()) +
             ") leaves room for only " + std::to_string(most) + " connections with " +
             std::to_string(count) + " workers: raise the limit (ulimit -n) or use fewer workers";
    return false;
  }
  if (effective->max_connections > 0 && effective->max_connections > cap) {
    std::string how = "one descriptor each";
    if (pipes > 0) {
      how +=
          ", " + std::to_string(2 * pipes) + " for " + std::to_string(pipes) + " zero-copy pipes";
    }
    how += ", " + std::to_string(reserve) + " for " + std::to_string(count) +
           " workers and the process";
    event(event_kind::limit_lowered, "max connections lowered from " +
                                         std::to_string(effective->max_connections) + " to " +
                                         std::to_string(cap) + " by the open-file limit (" +
                                         std::to_string(descriptor_limit()) + ": " + how + ")");
  }
  effective->max_connections = static_cast<int>(cap);
  pipes_per_worker = static_cast<std::size_t>(pipes / std::max(1, count));
  return true;
}

// One worker for each group of listening sockets, all sharing the admission counters
// and the wake-up descriptor; when one cannot be prepared, none is kept.
bool server::impl::make_workers(const limits &effective,
                                std::vector<std::vector<unique_fd>> per_worker,
                                std::string *error) {
  wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    *error = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  admit = std::make_unique<admission>(effective.max_connections, effective.max_per_address,
                                      effective.exempt_loopback, effective.max_per_network);

  worker_settings settings;
  settings.limit = effective;
  settings.use_splice = cfg.use_splice;
  settings.pipes = pipes_per_worker;
  settings.on_connection = &cfg.on_connection;
  settings.on_event = &cfg.on_event;
  settings.admit = admit.get();
  settings.wake_fd = wake.get();
  counts = std::make_unique<worker_counts[]>(per_worker.size());
  std::int64_t budget_bytes = effective.queue_budget_bytes;
  if (budget_bytes > 0) {
    budget_origin = "set";
  } else {
    long low_pages = 0;
    long memory_mib = 0;
    budget_bytes = default_queue_budget(&low_pages);
    if (budget_bytes > 0) {
      budget_origin =
          "a quarter of tcp_mem's first figure, " + std::to_string(low_pages) + " pages";
    } else if ((budget_bytes = queue_budget_from_memory(&low_pages, &memory_mib)) > 0) {
      budget_origin = "tcp_mem unreadable: a quarter of the first figure the kernel gives it for " +
                      std::to_string(memory_mib) + " MiB of memory, " + std::to_string(low_pages) +
                      " pages";
    } else {
      budget_bytes = FALLBACK_QUEUE_BUDGET;
      budget_origin = "tcp_mem and the host's memory unreadable, the fallback";
    }
  }
  budget = std::make_unique<queue_budget>(budget_bytes,
                                          static_cast<std::size_t>(effective.max_connections));
  settings.budget = budget.get();
  if (per_worker.size() > 1) {
    board = std::make_unique<eviction_board>(per_worker.size());
    if (!board->prepare(error)) {
      board.reset();
      wake.reset();
      return false;
    }
    settings.board = board.get();
  }
  std::size_t index = 0;
  for (std::vector<unique_fd> &listeners : per_worker) {
    settings.index = index;
    settings.counts = &counts[index++];
    auto one = std::make_unique<worker>(settings);
    if (!one->prepare(std::move(listeners), error)) {
      workers.clear();
      board.reset();
      wake.reset();
      return false;
    }
    workers.push_back(std::move(one));
  }
  return true;
}

bool server::impl::start_threads(std::string *error) {
  const all_signals_blocked blocked;
  try {
    for (auto &one : workers) {
      worker *w = one.get();
      threads.emplace_back([w] { w->run(); });
    }
  } catch (const std::system_error &e) {
    *error = std::string("cannot start worker threads: ") + e.what();
    stop_threads();
    return false;
  }
  return true;
}

void server::impl::announce(const std::vector<listen_endpoint> &endpoints,
                            const std::vector<int> &bound) const {
  for (const listen_endpoint &endpoint : endpoints) {
    for (const int port : bound) {
      event(event_kind::listening,
            "listening on " + format_address(address_at_port(endpoint, port)));
    }
  }
}

bool server::start(std::string *error) {
  std::string scratch_error;
  std::string &err = error != nullptr ? *error : scratch_error;
  impl &s = *impl_;
  std::lock_guard<std::mutex> hold(s.control);
  if (s.started) {
    err = "the server was started already";
    return false;
  }
  if (!check_config(s.cfg, &err)) {
    return false;
  }
  std::vector<listen_endpoint> endpoints;
  if (!resolve_listen_addresses(s.cfg.listen, &endpoints, &err)) {
    return false;
  }
  const cpu_allowance allowed = allowed_cpus();
  const int count = worker_count(s.cfg.workers, allowed);
  limits effective;
  if (!s.fit_limits(endpoints.size() * s.cfg.ports.size(), count, &effective, &err)) {
    return false;
  }
  std::vector<std::vector<unique_fd>> per_worker(static_cast<std::size_t>(count));
  std::vector<int> bound;
  if (!s.bind_all(endpoints, count, &per_worker, &bound, &err) ||
      !s.make_workers(effective, std::move(per_worker), &err) || !s.start_threads(&err)) {
    return false;
  }
  s.started = true;
  s.admit_view.store(s.admit.get(), std::memory_order_release);
  s.counts_view.store(s.workers.size(), std::memory_order_release);
  s.budget_view.store(s.budget.get(), std::memory_order_release);
  {
    std::lock_guard<std::mutex> info(s.info);
    s.ports = bound;
  }
  s.event(event_kind::workers, workers_line(count, s.cfg.workers > 0, allowed));
  s.announce(endpoints, bound);
  s.event(event_kind::queue_budget,
          "queued stream data budget: " + std::to_string(s.budget->budget() >> 20) + " MiB (" +
              s.budget_origin + ")");
  return true;
}

std::vector<int> server::bound_ports() const {
  std::lock_guard<std::mutex> info(impl_->info);
  return impl_->ports;
}

void server::stop() {
  impl &s = *impl_;
  std::lock_guard<std::mutex> hold(s.control);
  if (!s.started || s.stopped) {
    return;
  }
  s.stop_threads();
  s.stopped = true;
}

int server::open_connections() const {
  const admission *admit = impl_->admit_view.load(std::memory_order_acquire);
  return admit != nullptr ? admit->open() : 0;
}

server_counts server::counts() const {
  server_counts sum;
  const std::size_t n = impl_->counts_view.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) {
    impl_->counts[i].add_to(&sum);
  }
  if (const queue_budget *b = impl_->budget_view.load(std::memory_order_acquire)) {
    sum.queued_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(0, b->queued()));
    sum.queue_budget_bytes = static_cast<std::uint64_t>(b->budget());
  }
  return sum;
}

}  // namespace tarvik::server
