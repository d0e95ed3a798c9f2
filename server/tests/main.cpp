// The server tests' main: every test must leave no descriptor and no thread behind once
// the servers it started are stopped, as every case of the library's tests must.
#include <gtest/gtest.h>

#include "clean_teardown.h"

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new tarvik_test::clean_teardown_listener);
  return RUN_ALL_TESTS();
}
