// Connection set-up: the messages of a failed resolution, a refused port and a pending
// connection that never completes; the walk over several addresses; the 3000 ms wait
// going on through signals; and the state of the socket that a test then uses.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "library_fixture.h"
#include "private_hosts.h"
#include "signal_sender.h"

using namespace tarvik_test;
using namespace std::chrono_literals;

namespace {

class Connect : public library_test {};

// A label of more than 63 characters, or an empty label, is refused by the resolver
// itself; no name server is asked.
TEST_F(Connect, HostThatDoesNotResolveFailsWithDnsMessage) {
  for (const std::string &host : {std::string(300, 'a'), std::string("bad..name")}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tarvik_ping(host.c_str(), 9000, 1), -1.0);
    EXPECT_STREQ(tarvik_last_error(), "DNS resolution failed") << host;
    EXPECT_LT(ms_since(start), 2000.0);
    EXPECT_EQ(current_snapshot().phase, "ping");
  }
}

struct refused_case {
  const char *name;
  address_family family;
  double (*run)(const char *, int, int);
  int length;
  const char *phase;
};

class RefusedPort : public library_test, public ::testing::WithParamInterface<refused_case> {};

TEST_P(RefusedPort, FailsWithConnectFailedAndKeepsTheTestsPhase) {
  const refused_case &c = GetParam();
  int port = 0;
  const unique_fd refusing = bind_refusing_port(c.family, &port);
  record_ticks();

  EXPECT_EQ(c.run(loopback_text(c.family), port, c.length), -1.0);
  EXPECT_EQ(tarvik_last_error(), std::string("Connect failed to ") + loopback_text(c.family) + ":" +
                                     std::to_string(port));
  const snapshot now = current_snapshot();
  EXPECT_EQ(now.phase, c.phase);
  EXPECT_EQ(now.server, std::string(loopback_text(c.family)) + ":" + std::to_string(port));
  EXPECT_TRUE(recorded_ticks().empty()) << "a failed connection makes no report";
}

const refused_case refused_cases[] = {
    {"ping_ipv4", address_family::ipv4, tarvik_ping, 3, "ping"},
    {"ping_ipv6", address_family::ipv6, tarvik_ping, 3, "ping"},
    {"download_ipv4", address_family::ipv4, tarvik_download, 200, "download"},
    {"upload_ipv6", address_family::ipv6, tarvik_upload, 200, "upload"},
};

INSTANTIATE_TEST_SUITE_P(Tests, RefusedPort, ::testing::ValuesIn(refused_cases), named_case());

TEST_F(Connect, MessageWithAVeryLongHostIsCutTo255Characters) {
  int port = 0;
  const unique_fd refusing = bind_refusing_port(address_family::ipv4, &port);
  // Leading zeros are an octal prefix to inet_aton: this long text is 127.0.0.1.
  const std::string host = std::string(260, '0') + "177.0.0.1";
  EXPECT_EQ(tarvik_ping(host.c_str(), port, 1), -1.0);
  const std::string full = "Connect failed to " + host + ":" + std::to_string(port);
  EXPECT_EQ(tarvik_last_error(), full.substr(0, 255));
}

TEST_F(Connect, PendingConnectionTimesOutAfter3000ms) {
  fake_server &server = serve_unreachable();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tarvik_ping(server.host(), server.port(), 1), -1.0);
  const double elapsed = ms_since(start);
  EXPECT_EQ(tarvik_last_error(),
            "Connect timeout after 3000 ms to 127.0.0.1:" + std::to_string(server.port()));
  EXPECT_GE(elapsed, 2900.0);
  EXPECT_LT(elapsed, 4500.0);
  EXPECT_EQ(current_snapshot().phase, "ping");
}

// Signals during the wait do not end it early and do not start it over: the wait
// still ends 3000 ms after it began.
TEST_F(Connect, SignalsDuringTheWaitNeitherEndNorLengthenIt) {
  fake_server &server = serve_unreachable();
  const int handled_before = signal_sender::handled();
  const auto start = std::chrono::steady_clock::now();
  signal_sender signals(pthread_self(), {300ms, 800ms, 1300ms, 1800ms, 2300ms});
  EXPECT_EQ(tarvik_ping(server.host(), server.port(), 1), -1.0);
  const double elapsed = ms_since(start);
  signals.join();
  EXPECT_EQ(signal_sender::handled() - handled_before, 5);
  EXPECT_EQ(tarvik_last_error(),
            "Connect timeout after 3000 ms to 127.0.0.1:" + std::to_string(server.port()));
  EXPECT_GE(elapsed, 2900.0);
  EXPECT_LT(elapsed, 4000.0) << "the wait started over after a signal";
}

// A listener whose queue frees up after 600 ms accepts the client's next SYN (sent
// about 1 s after the first): interrupted at 150, 300 and 450 ms, the wait must go on
// and the probe succeed.
TEST_F(Connect, WaitInterruptedBySignalsGoesOnUntilTheConnectionCompletes) {
  fake_server &server = serve_unreachable({}, address_family::ipv4, 600ms);
  const int handled_before = signal_sender::handled();
  signal_sender signals(pthread_self(), {150ms, 300ms, 450ms});
  const double mean = tarvik_ping(server.host(), server.port(), 1);
  signals.join();
  EXPECT_EQ(signal_sender::handled() - handled_before, 3);
  ASSERT_GE(mean, 0.0) << tarvik_last_error();
  EXPECT_GT(mean, 500.0) << "the probe time includes the connection wait";
  ASSERT_TRUE(server.wait_for_connections(2, 2000ms));
  const auto logs = server.connections();
  EXPECT_EQ(
      std::count_if(logs.begin(), logs.end(), [](const auto &log) { return log.request == 'P'; }),
      1);
}

// A process with many files open gets socket numbers of 1024 and more, past what a
// select() set can hold; the connection wait must still work and stay in bounds.
TEST_F(Connect, SocketNumbersPast1023StillConnect) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit original = limit;
  if (limit.rlim_cur < 1200) {
    if (limit.rlim_max < 1200) GTEST_SKIP() << "the descriptor limit is below 1200";
    limit.rlim_cur = 1200;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  fake_server &server = serve();
  std::vector<unique_fd> fillers;
  for (;;) {
    unique_fd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const int number = fd.get();
    fillers.push_back(std::move(fd));
    if (number >= 1100) break;
  }
  const double mean = tarvik_ping(server.host(), server.port(), 3);
  fillers.clear();
  setrlimit(RLIMIT_NOFILE, &original);
  EXPECT_GE(mean, 0.0) << tarvik_last_error();
}

// The buffer sizes of a loopback connection that nobody tuned, as the kernel reports
// them before any data has moved. Autotuning only grows a buffer from there.
struct buffer_sizes {
  int send = -1;
  int receive = -1;
};

buffer_sizes untouched_buffer_sizes() {
  buffer_sizes sizes;
  const unique_fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!listener ||
      bind(listener.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      listen(listener.get(), 1) != 0 ||
      getsockname(listener.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    return sizes;
  }
  const unique_fd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!client ||
      connect(client.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    return sizes;
  }
  const unique_fd accepted(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  socklen_t size_length = sizeof sizes.send;
  getsockopt(client.get(), SOL_SOCKET, SO_SNDBUF, &sizes.send, &size_length);
  size_length = sizeof sizes.receive;
  getsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &sizes.receive, &size_length);
  return sizes;
}

struct socket_facts {
  bool found = false;
  bool non_blocking = true;
  int no_delay = -1;
  int send_buffer = -1;
  int receive_buffer = -1;
  long receive_timeout_us = -1;
  long send_timeout_us = -1;
  int exec_sees_socket = -1;  // 1 when a program started now would get the socket
};

// Starts a shell that looks for descriptor `fd` in its own table and waits for it: a
// socket without close-on-exec goes with every program that a host starts during a
// test, and the server then never sees the client close.
int program_started_now_has(int fd) {
  const std::string check = "[ -e /proc/self/fd/" + std::to_string(fd) + " ]";
  char shell[] = "/bin/sh";
  char dash_c[] = "-c";
  std::vector<char> command(check.begin(), check.end());
  command.push_back('\0');
  char *argv[] = {shell, dash_c, command.data(), nullptr};
  char *envp[] = {nullptr};
  pid_t child = -1;
  if (posix_spawn(&child, shell, nullptr, nullptr, argv, envp) != 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 0 ? 1 : 0;
}

long timeout_us(int fd, int option) {
  timeval value{};
  socklen_t length = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0) return -1;
  return value.tv_sec * 1000000L + value.tv_usec;
}

int int_option(int fd, int level, int option) {
  int value = -1;
  socklen_t length = sizeof value;
  if (getsockopt(fd, level, option, &value, &length) != 0) return -1;
  return value;
}

socket_facts inspect_client_socket(int client_port, int server_port) {
  socket_facts facts;
  const int fd = find_connected_socket(client_port, server_port);
  if (fd < 0) return facts;
  facts.found = true;
  facts.non_blocking = (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
  facts.no_delay = int_option(fd, IPPROTO_TCP, TCP_NODELAY);
  facts.send_buffer = int_option(fd, SOL_SOCKET, SO_SNDBUF);
  facts.receive_buffer = int_option(fd, SOL_SOCKET, SO_RCVBUF);
  facts.receive_timeout_us = timeout_us(fd, SO_RCVTIMEO);
  facts.send_timeout_us = timeout_us(fd, SO_SNDTIMEO);
  facts.exec_sees_socket = program_started_now_has(fd);
  return facts;
}

class ClientSocket : public library_test, public ::testing::WithParamInterface<char> {};

// The first progress report runs on the progress thread while the test's socket is
// open, and the test closes that socket only after joining the thread, so the report
// may look at the socket in this process. (The probe socket's 2 s receive limit shows
// in the latency tests, as the time a silent server takes to fail a probe.)
// The buffers must be left to the kernel: a size set with SO_SNDBUF or SO_RCVBUF turns
// autotuning off and caps the window of a long fast path. Nothing is received on either
// connection here (the download server stays silent), so the receive buffer is still
// exactly what an untouched connection starts with; the upload's send buffer may only
// have grown.
TEST_P(ClientSocket, ThroughputConnectionBlocksHasNoDelayAutotunedBuffers20msLimitsAndCloseOnExec) {
  const char request = GetParam();
  static std::atomic<int> client_port{0};
  static std::atomic<int> server_port{0};
  static socket_facts facts;
  static std::atomic<bool> inspected{false};
  client_port.store(0);
  inspected.store(false);
  facts = socket_facts{};
  server_script script;
  script.download = download_behaviour::silent;
  script.on_request = [](const request_seen &seen) { client_port.store(seen.client_port); };
  fake_server &server = serve(script);
  server_port.store(server.port());
  record_ticks();
  set_tick_hook([](const tick_record &) {
    if (!inspected.exchange(true))
      facts = inspect_client_socket(client_port.load(), server_port.load());
  });
  const buffer_sizes untouched = untouched_buffer_sizes();
  ASSERT_GT(untouched.receive, 0);
  const double mbps = request == 'D' ? tarvik_download(server.host(), server.port(), 500)
                                     : tarvik_upload(server.host(), server.port(), 500);
  ASSERT_GE(mbps, 0.0) << tarvik_last_error();
  ASSERT_TRUE(inspected.load());

  ASSERT_TRUE(facts.found);
  EXPECT_FALSE(facts.non_blocking);
  EXPECT_EQ(facts.no_delay, 1);
  EXPECT_EQ(facts.receive_buffer, untouched.receive);
  if (request == 'D') {
    EXPECT_EQ(facts.send_buffer, untouched.send);
  } else {
    EXPECT_GE(facts.send_buffer, untouched.send);
  }
  EXPECT_EQ(facts.receive_timeout_us, 20000);
  EXPECT_EQ(facts.send_timeout_us, 20000);
  EXPECT_EQ(facts.exec_sees_socket, 0)
      << "the socket would be passed on to a program started during the test";
}

INSTANTIATE_TEST_SUITE_P(Requests, ClientSocket, ::testing::Values('D', 'U'),
                         [](const auto &case_info) {
                           return std::string(case_info.param == 'D' ? "download" : "upload");
                         });

// A host name with two loopback addresses exists only inside a child process with its
// own /etc/hosts; the resolver puts ::1 before 127.0.0.1.
const char *const DUAL_HOSTS = "::1 dualhost\n127.0.0.1 dualhost\n";

class AddressWalk : public library_test {};

// The two servers of a case share one port in both families. The kernel chooses the
// port for the first family only, so another test running beside this one may hold it
// in the second: then the pair is made again on a new port. `make_first` returns an
// owner and sets the port; `make_second` takes the port.
template <class MakeFirst, class MakeSecond>
auto on_one_port(MakeFirst make_first, MakeSecond make_second) {
  constexpr int ATTEMPTS = 50;
  for (int attempt = 1;; ++attempt) {
    int port = 0;
    auto first = make_first(&port);
    try {
      auto second = make_second(port);
      return std::make_tuple(std::move(first), std::move(second), port);
    } catch (const std::runtime_error &error) {
      const bool taken =
          std::string(error.what()).find("Address already in use") != std::string::npos;
      if (!taken || attempt == ATTEMPTS) throw;
    }
  }
}

TEST_F(AddressWalk, RefusedFirstAddressIsFollowedByTheSecond) {
  auto [refusing, server_owner, shared_port] =
      on_one_port([](int *chosen) { return bind_refusing_port(address_family::ipv6, chosen); },
                  [](int chosen) { return fake_server::start({}, address_family::ipv4, chosen); });
  fake_server &server = *server_owner;
  const int port = shared_port;

  const child_outcome outcome = run_with_hosts_file(
      DUAL_HOSTS,
      [port](std::string *note) {
        *note = resolved_families("dualhost");
        return tarvik_ping("dualhost", port, 1);
      },
      10000ms);
  if (!outcome.ran) GTEST_SKIP() << "no private mount namespace here: " << outcome.note;
  ASSERT_EQ(outcome.note, "ipv6 ipv4");
  EXPECT_GE(outcome.result, 0.0) << outcome.last_error;
  EXPECT_EQ(parse_snapshot(outcome.json).server, "dualhost:" + std::to_string(port));
  ASSERT_TRUE(server.wait_for_connections(1, 2000ms));
  EXPECT_EQ(server.connections().front().request, 'P');
}

TEST_F(AddressWalk, TimeOutOnFirstAddressEndsTheCallWithoutTryingTheSecond) {
  auto [pending, working_owner, shared_port] = on_one_port(
      [](int *chosen) {
        auto server = fake_server::start_unreachable({}, address_family::ipv6);
        *chosen = server->port();
        return server;
      },
      [](int chosen) { return fake_server::start({}, address_family::ipv4, chosen); });
  fake_server &working = *working_owner;
  const int port = shared_port;

  const child_outcome outcome = run_with_hosts_file(
      DUAL_HOSTS,
      [port](std::string *note) {
        *note = resolved_families("dualhost");
        return tarvik_download("dualhost", port, 100);
      },
      10000ms);
  if (!outcome.ran) GTEST_SKIP() << "no private mount namespace here: " << outcome.note;
  ASSERT_EQ(outcome.note, "ipv6 ipv4");
  EXPECT_EQ(outcome.result, -1.0);
  EXPECT_EQ(outcome.last_error,
            "Connect timeout after 3000 ms to dualhost:" + std::to_string(port));
  EXPECT_GE(outcome.elapsed_ms, 2900.0);
  EXPECT_LT(outcome.elapsed_ms, 4500.0);
  EXPECT_EQ(parse_snapshot(outcome.json).phase, "download");
  EXPECT_FALSE(working.wait_for_connections(1, 100ms)) << "the second address was tried";
}

}  // namespace
