#include "library_fixture.h"

#include <time.h>

#include <fstream>

#include <thread>

namespace tarvik_test {

namespace {

// Some runtimes start a helper thread of their own when the process makes its first
// thread (ThreadSanitizer does). One thread made and joined before the first count
// puts such a helper into the count, where it belongs. A joined thread can still be
// listed in /proc for a moment while the kernel finishes its exit, so the count is
// given a little time to come back down before the first case counts.
void start_runtime_helpers_once() {
  static const bool started = [] {
    const int alone = current_resources().threads;
    std::thread([] {}).join();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (current_resources().threads > alone && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }();
  (void)started;
}

}  // namespace

void library_test::SetUp() {
  start_runtime_helpers_once();
  before_ = current_resources();
  reset_ticks();
  tarvik_set_tick(nullptr);
  ASSERT_EQ(tarvik_init(), 0);
}

void library_test::TearDown() {
  tarvik_set_tick(nullptr);
  for (auto &server : servers_) server->stop();
  servers_.clear();
  reset_ticks();
  EXPECT_TRUE(nothing_left_behind(before_));
}

fake_server &library_test::serve(server_script script, address_family family, int port) {
  servers_.push_back(fake_server::start(std::move(script), family, port));
  return *servers_.back();
}

fake_server &library_test::serve_unreachable(server_script script, address_family family,
                                             std::chrono::milliseconds release_after, int port) {
  servers_.push_back(fake_server::start_unreachable(std::move(script), family, release_after, port));
  return *servers_.back();
}

std::string library_test::server_text(const fake_server &server) {
  return std::string(server.host()) + ":" + std::to_string(server.port());
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

::testing::AssertionResult slot_percent_is(int got, int exact) {
  if (got == exact || (exact > 0 && got == exact - 1)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "percent " << got << " for a slot of exactly " << exact;
}

double monotonic_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1000000.0 + static_cast<double>(ts.tv_nsec) / 1000.0;
}

}  // namespace tarvik_test

namespace {

double third_value(const char *path) {
  std::ifstream in(path);
  double low = 0, initial = 0, high = 0;
  in >> low >> initial >> high;
  return high;
}

}  // namespace

double tarvik_test::in_flight_limit_bytes() {
  return third_value("/proc/sys/net/ipv4/tcp_wmem") + third_value("/proc/sys/net/ipv4/tcp_rmem");
}
