// The clean-teardown check of every test tree: a count of the process's descriptors and
// threads before a case, compared after it, so that no socket and no thread is left
// behind by any path of the code under test. The library's fixture calls it around each
// case; other trees install `clean_teardown_listener`, which does the same around every
// test of the program.
#ifndef TARVIK_TESTS_SUPPORT_CLEAN_TEARDOWN_H
#define TARVIK_TESTS_SUPPORT_CLEAN_TEARDOWN_H

#include <gtest/gtest.h>

#include <chrono>

#include "process_census.h"

namespace tarvik_test {

// Some runtimes start a helper thread of their own when the process makes its first
// thread (ThreadSanitizer does). Making and joining one thread before the first count
// puts such a helper into the count, where it belongs.
void start_runtime_helpers_once();

// Succeeds when the process holds no descriptor and no thread that it did not hold in
// `before`. A thread that has just been joined can linger in /proc for a moment, so the
// thread count is given up to `patience` to come back.
::testing::AssertionResult nothing_left_behind(
    const process_resources &before,
    std::chrono::milliseconds patience = std::chrono::milliseconds(500));

// Counts before each test and fails the test if it left a descriptor or a thread behind.
class clean_teardown_listener : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo &) override;
  void OnTestEnd(const ::testing::TestInfo &) override;

 private:
  process_resources before_;
};

}  // namespace tarvik_test

#endif
