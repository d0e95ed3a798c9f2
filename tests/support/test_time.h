// Time helpers of the tests: elapsed times as doubles, the library's own clock, and a
// bounded wait for a condition that other threads make true.
#ifndef TARVIK_TESTS_SUPPORT_TEST_TIME_H
#define TARVIK_TESTS_SUPPORT_TEST_TIME_H

#include <chrono>
#include <functional>

namespace tarvik_test {

// Milliseconds since `start`, and from `from` to `to`, as a double.
double ms_since(std::chrono::steady_clock::time_point start);
double ms_between(std::chrono::steady_clock::time_point from,
                  std::chrono::steady_clock::time_point to);

// A CLOCK_MONOTONIC reading in microseconds, the library's own clock.
double monotonic_us();

// Polls `condition` every few milliseconds until it holds or timeout_ms passes.
bool eventually(const std::function<bool()> &condition, int timeout_ms);

}  // namespace tarvik_test

#endif
