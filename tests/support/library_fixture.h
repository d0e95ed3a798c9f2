// The base of every library test case. The library keeps one process-wide state, so
// each case starts from a known one: no cancel request, no message, no callback, an
// empty report log. Each case ends by proving that it left no descriptor and no
// thread behind, with the fake servers that it started already stopped.
#ifndef TARVIK_TESTS_SUPPORT_LIBRARY_FIXTURE_H
#define TARVIK_TESTS_SUPPORT_LIBRARY_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "clean_teardown.h"
#include "fake_server.h"
#include "snapshot.h"
#include "tarvik.h"
#include "test_time.h"
#include "tick_recorder.h"

namespace tarvik_test {

class library_test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts a fake server that lives until the end of the case.
  fake_server &serve(server_script script = {}, address_family family = address_family::ipv4,
                     int port = 0);
  fake_server &serve_unreachable(
      server_script script = {}, address_family family = address_family::ipv4,
      std::chrono::milliseconds release_after = std::chrono::milliseconds::max(), int port = 0);

  // Registers the recording callback.
  static void record_ticks() { tarvik_set_tick(tick_callback()); }

  // "host:port", as the library writes the server text.
  static std::string server_text(const fake_server &server);

 private:
  process_resources before_;
  std::vector<std::unique_ptr<fake_server>> servers_;
};

// The library's snapshot as it stands now.
snapshot current_snapshot();

// Checks a progress report's percent against the exact share `exact` of its slot. The
// reporter keeps slot times as sums of microseconds in a double, on a clock that reads
// in the billions, so a share like 20 can come out a hair below and be truncated to 19.
::testing::AssertionResult slot_percent_is(int got, int exact);

// Names each case of a parameter table after the case's `name` member.
struct named_case {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case> &case_info) const {
    return case_info.param.name;
  }
};

// The most that one loopback connection can hold in flight: the largest send buffer
// and the largest receive buffer that autotuning may reach (tcp_wmem and tcp_rmem
// maxima). An upload counts what the server had acknowledged when the time ran out;
// what was in flight then reaches the server uncounted, and is never more than this.
double in_flight_limit_bytes();

}  // namespace tarvik_test

#endif
