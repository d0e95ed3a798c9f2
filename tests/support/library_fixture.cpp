#include "library_fixture.h"

#include <fstream>

namespace tarvik_test {

void library_test::SetUp() {
  start_runtime_helpers_once();
  // Taken after the runtime helpers start, so that whatever they keep open belongs to the
  // baseline.
  before_ = current_resources();
  reset_ticks();
  tarvik_set_tick(nullptr);
  ASSERT_EQ(tarvik_init(), 0);
}

void library_test::TearDown() {
  tarvik_set_tick(nullptr);
  // Must precede the final check, which would otherwise count the servers' threads and descriptors
  // as left behind.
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
  servers_.push_back(
      fake_server::start_unreachable(std::move(script), family, release_after, port));
  return *servers_.back();
}

std::string library_test::server_text(const fake_server &server) {
  return std::string(server.host()) + ":" + std::to_string(server.port());
}

snapshot current_snapshot() { return parse_snapshot(tarvik_result_json()); }

::testing::AssertionResult slot_percent_is(int got, int exact) {
  // For exact 20, both 20 and 19 pass; for exact 0, only 0 does.
  if (got == exact || (exact > 0 && got == exact - 1)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "percent " << got << " for a slot of exactly " << exact;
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
