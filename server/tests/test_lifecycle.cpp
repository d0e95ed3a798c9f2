// Starting, ports, stopping with connections open, and no descriptor left behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_support.h"

namespace tarvik::server::testing {
namespace {

// Drives in-process servers over loopback sockets and judges them from outside: by replies to
// clients, the open connection count, the records of ended connections, and the number of
// descriptors the process holds. Descriptor counts cover the whole process, so a test takes its
// baseline just before the step it measures and compares once connections have drained or the
// server has stopped. Clients see a connection before the server has counted it, so tests poll for
// the expected count instead of reading it once.
bool ping_works(int port, bool ipv6 = false) {
  unique_fd client = connect_loopback(port, ipv6);
  if (!client || !send_text(client.get(), std::string("P12345678", 9))) {
    return false;
  }
  return recv_exact(client.get(), 8).size() == 8;
}

// Binding is the real test, since a host can create IPv6 sockets yet have no ::1 address. The
// zeroed address leaves port 0, so the kernel picks a free one and the check can't collide with a
// port in use.
bool ipv6_loopback_available() {
  unique_fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return false;
  }
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  return ::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
}

TEST(Lifecycle, ReportsTheKernelsPortsForPortZeroInOrder) {
  config cfg;
  cfg.listen = {"127.0.0.1"};
  cfg.ports = {0, 0, 0};
  cfg.workers = 2;
  server srv(cfg);
  std::string error;
  ASSERT_TRUE(srv.start(&error)) << error;
  const std::vector<int> ports = srv.bound_ports();
  // Fatal on a mismatch, because the indexing below needs three entries.
  ASSERT_EQ(ports.size(), 3u);
  for (int port : ports) {
    EXPECT_GT(port, 0);
    EXPECT_TRUE(ping_works(port)) << "port " << port;
  }
  EXPECT_NE(ports[0], ports[1]);
  EXPECT_NE(ports[1], ports[2]);
}

TEST(Lifecycle, ServesIpv4AndIpv6OnOnePort) {
  if (!ipv6_loopback_available()) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  config cfg;
  cfg.listen = {"127.0.0.1", "[::1]"};
  cfg.ports = {0};
  cfg.workers = 1;
  server srv(cfg);
  std::string error;
  ASSERT_TRUE(srv.start(&error)) << error;
  // One configured port on two addresses must give one number that answers on both families, so
  // the same entry is used twice.
  EXPECT_TRUE(ping_works(srv.bound_ports()[0], false));
  EXPECT_TRUE(ping_works(srv.bound_ports()[0], true));
}

TEST(Lifecycle, RefusesAPortThatIsInUseAndLeavesNothingRunning) {
  running_server first;
  ASSERT_TRUE(first.started) << first.error;
  // Taken with the first server already running, so any difference later belongs to the second.
  const int before = descriptor_count();
  config cfg;
  cfg.listen = {"127.0.0.1"};
  // A port that can be bound is listed ahead of the taken one, so a failed start may have a
  // listener to undo.
  cfg.ports = {0, first.port()};
  cfg.workers = 2;
  server second(cfg);
  std::string error;
  EXPECT_FALSE(second.start(&error));
  EXPECT_EQ(error, "127.0.0.1:" + std::to_string(first.port()) + ": Address already in use");
  // The second server is still in scope here, so the failed start itself must have released its
  // descriptors, not the destructor.
  EXPECT_EQ(descriptor_count(), before);
  EXPECT_EQ(second.bound_ports().size(), 0u);
  EXPECT_TRUE(ping_works(first.port()));
}

TEST(Lifecycle, RefusesAnAddressItCannotListenOn) {
  // The first string can't be parsed; the second is well formed but from a range reserved for
  // documentation, so normally no local interface has it.
  for (const char *address : {"not an address", "192.0.2.1"}) {
    config cfg;
    cfg.listen = {address};
    cfg.ports = {0};
    cfg.workers = 1;
    server srv(cfg);
    std::string error;
    EXPECT_FALSE(srv.start(&error)) << address;
    EXPECT_FALSE(error.empty());
  }
}

TEST(Lifecycle, StopFromAnotherThreadClosesEveryOpenConnection) {
  auto server = std::make_unique<running_server>();
  ASSERT_TRUE(server->started) << server->error;
  unique_fd idle = connect_loopback(server->port());
  unique_fd download = connect_loopback(server->port());
  unique_fd upload = connect_loopback(server->port());
  ASSERT_TRUE(send_text(download.get(), "D"));
  ASSERT_TRUE(send_text(upload.get(), "U0123456789"));
  ASSERT_EQ(recv_exact(download.get(), 1 << 20).size(), 1u << 20);
  ASSERT_TRUE(eventually([&] { return server->srv->open_connections() == 3; }, 3000));

  std::thread stopper([&] { server->srv->stop(); });
  stopper.join();
  server->srv->stop();  // a second stop does nothing
  EXPECT_EQ(server->srv->open_connections(), 0);
  EXPECT_NE(wait_for_close(idle.get(), 3000), close_kind::still_open);
  EXPECT_NE(wait_for_close(download.get(), 3000), close_kind::still_open);
  const auto stopped =
      server->records.wait_for([](auto &r) { return r.end == end_kind::stopped; }, 3, 100);
  EXPECT_EQ(stopped.size(), 3u);
  // Nobody listens any more.
  EXPECT_FALSE(connect_loopback(server->port()));
}

// Four client threads, every exchange and every way of ending; returns the failures.
int run_clients(int port, int per_thread) {
  std::vector<std::thread> clients;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // The thread number is copied because the loop goes on changing it; the rest may be
    // references, as the threads are joined before the locals go.
    clients.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        unique_fd c = connect_loopback(port);
        if (!c) {
          ++failures;
          continue;
        }
        // The offset makes threads at the same step differ: at step 0 they take cases 0, 1, 2 and
        // 3. With 600 steps, each thread runs each case 120 times.
        switch ((i + t) % 5) {
          case 0:
            if (!send_text(c.get(), "P12345678") || recv_exact(c.get(), 8).size() != 8) {
              ++failures;
            }
            break;
          case 1:
            // Results are ignored from here on: only a refused connect or a failed ping counts as
            // a failure.
            send_text(c.get(), "D");
            recv_exact(c.get(), 4096);
            break;
          case 2:
            send_text(c.get(), "U0123456789");
            break;
          case 3:
            send_text(c.get(), "?");
            break;
          default:
            break;  // connect and leave
        }
      }
    });
  }
  for (std::thread &t : clients) {
    t.join();
  }
  return failures.load();
}

TEST(Lifecycle, ThousandsOfConnectionsLeaveNoDescriptorBehind) {
  const int before_start = descriptor_count();
  auto server = std::make_unique<running_server>();
  ASSERT_TRUE(server->started) << server->error;
  const int after_start = descriptor_count();
  // While it runs, a worker may keep up to 16 idle pipes (two descriptors each) for
  // later streams: a fixed bound, whatever the number of connections served.
  const int pool_bound = 2 * 2 * 16;
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(run_clients(server->port(), 600), 0);
    // Clients being done doesn't mean the server has finished closing its side, so the descriptor
    // count waits for this.
    ASSERT_TRUE(eventually([&] { return server->srv->open_connections() == 0; }, 5000));
    EXPECT_LE(descriptor_count(), after_start + pool_bound) << "round " << round;
  }
  // 4 threads x 600 connections x 2 rounds = 4800: one record each, even for clients that sent
  // nothing.
  EXPECT_EQ(server->records.wait_for([](auto &) { return true; }, 4800, 5000).size(), 4800u);
  // Once stopped, every descriptor it ever opened is closed: a single leaked
  // connection would still be counted here.
  server.reset();
  // Exact, with no allowance for the pool: idle pipes must be gone too.
  EXPECT_EQ(descriptor_count(), before_start);
}

}  // namespace
}  // namespace tarvik::server::testing
