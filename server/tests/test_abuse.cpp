// Clients that stay within the protocol's bytes but not within its manners: a probe
// client that keeps sending after the reply, streams that never move, and a worker
// loaded with streams while someone probes it.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <dirent.h>
#include <thread>
#include <vector>

#include "test_support.h"

namespace tarvik::server::testing {
namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point start) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// One complete probe on a fresh connection; its time in ms, or -1 if it failed.
double probe_ms(int port) {
  const auto start = clock_type::now();
  unique_fd client = connect_loopback(port);
  if (!client || !send_text(client.get(), std::string("P12345678", 9))) {
    return -1.0;
  }
  const auto reply = recv_exact(client.get(), 8);
  return reply.size() == 8 ? ms_since(start) : -1.0;
}

TEST(Abuse, ProbeClientThatKeepsSendingIsClosedAtOnceAndOwnsNoWorker) {
  // One worker, and a request time-out far longer than the test: only the bytes after
  // the request can end the connection here.
  limits limit;
  limit.request_timeout_ms = 60000;
  running_server server(limit, true, 1);
  ASSERT_TRUE(server.started) << server.error;
  unique_fd blaster = connect_loopback(server.port());
  ASSERT_TRUE(send_text(blaster.get(), "P12345678"));
  ASSERT_EQ(recv_exact(blaster.get(), 8).size(), 8u);

  std::atomic<bool> closed_by_server{false};
  std::thread blast([&] {
    const std::vector<unsigned char> junk(512, 'x');
    const auto start = clock_type::now();
    while (ms_since(start) < 3000) {
      if (::send(blaster.get(), junk.data(), junk.size(), MSG_NOSIGNAL) < 0) {
        closed_by_server = true;
        return;
      }
    }
  });
  // Meanwhile the one worker goes on serving others.
  std::vector<double> probes;
  for (int i = 0; i < 20; ++i) {
    probes.push_back(probe_ms(server.port()));
  }
  blast.join();
  EXPECT_TRUE(closed_by_server.load()) << "the server kept reading what the probe client sent";
  for (const double ms : probes) {
    EXPECT_GE(ms, 0.0);
    EXPECT_LT(ms, 1000.0);
  }
  const auto excess = server.records.wait_for([](auto &r) { return r.end == "excess"; }, 1, 3000);
  ASSERT_EQ(excess.size(), 1u);
  EXPECT_EQ(excess[0].exchange, 'P');
  EXPECT_EQ(excess[0].bytes, 8u);
  EXPECT_LT(excess[0].duration_ms, 1000.0);
}

}  // namespace
}  // namespace tarvik::server::testing
