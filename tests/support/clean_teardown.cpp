#include "clean_teardown.h"

#include <string>
#include <thread>

namespace tarvik_test {

void start_runtime_helpers_once() {
  static const bool started = [] {
    const int alone = current_resources().threads;
    std::thread([] {}).join();
    // A joined thread can still be listed in /proc for a moment while the kernel
    // finishes its exit, so the count is given a little time to come back down.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (current_resources().threads > alone && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }();
  (void)started;
}

::testing::AssertionResult nothing_left_behind(const process_resources &before,
                                               std::chrono::milliseconds patience) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  process_resources after = current_resources();
  while (after.threads > before.threads && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    after = current_resources();
  }
  std::string problems;
  for (const int fd : after.descriptors) {
    if (before.descriptors.count(fd) == 0)
      problems += " descriptor " + describe_descriptor(fd) + " is new;";
  }
  if (after.threads != before.threads) {
    problems += " threads: " + std::to_string(before.threads) + " before, " +
                std::to_string(after.threads) + " after;";
  }
  if (problems.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "left behind:" << problems;
}

void clean_teardown_listener::OnTestStart(const ::testing::TestInfo &) {
  start_runtime_helpers_once();
  before_ = current_resources();
}

// A failure raised here still belongs to the test that just ended: gtest tells the end of
// a test to its listeners in reverse order, so this check runs before the printer reports.
void clean_teardown_listener::OnTestEnd(const ::testing::TestInfo &) {
  EXPECT_TRUE(nothing_left_behind(before_));
}

}  // namespace tarvik_test
