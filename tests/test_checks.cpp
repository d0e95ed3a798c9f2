// The checks at the entry of the four test functions: host first, then the test
// length (the rows shared with the hostile bad-input table), then the cancel flag. A failed check writes its message and changes nothing
// else: no connection, no report, no new snapshot, and the cancel flag as it was.
#include <chrono>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "library_fixture.h"
#include "refused_arguments.h"

using namespace tarvik_test;
using namespace std::chrono_literals;

namespace {

// A refused row of the shared table, or one of the rows here about the cancel flag.
struct check_case {
  std::string name;
  test_call function;
  host_kind host;
  int length;  // the probe count of tarvik_ping, the test length of the others
  bool cancel_before;
  const char *message;
};

// Failure messages show the case by its name.
void PrintTo(const check_case &c, std::ostream *os) { *os << c.name; }

class EntryChecks : public library_test, public ::testing::WithParamInterface<check_case> {};

TEST_P(EntryChecks, FailWithTheirMessageAndChangeNothingElse) {
  const check_case &c = GetParam();
  fake_server &server = serve();
  // A completed test first, so that there is a record and a snapshot to keep.
  ASSERT_GE(tarvik_ping(server.host(), server.port(), 1), 0.0) << tarvik_last_error();
  ASSERT_TRUE(server.wait_for_connections(1, 2000ms));
  const std::string snapshot_before = tarvik_result_json();
  record_ticks();
  if (c.cancel_before) tarvik_cancel();

  const char *host = c.host == host_kind::null    ? nullptr
                     : c.host == host_kind::empty ? ""
                                                  : server.host();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call_test(c.function, host, server.port(), c.length), -1.0);
  EXPECT_LT(ms_since(start), 200.0) << "a check fails at once";

  EXPECT_STREQ(tarvik_last_error(), c.message);
  EXPECT_EQ(tarvik_result_json(), snapshot_before);
  EXPECT_TRUE(recorded_ticks().empty());
  EXPECT_FALSE(server.wait_for_connections(2, 100ms)) << "a failed check opened a connection";

  // The flag is as it was before the call: still set after a cancel, else clear.
  tarvik_set_tick(nullptr);
  const double probe = tarvik_ping(server.host(), server.port(), 1);
  if (c.cancel_before) {
    EXPECT_EQ(probe, -1.0);
    EXPECT_STREQ(tarvik_last_error(), "Cancelled by user");
  } else {
    EXPECT_GE(probe, 0.0) << tarvik_last_error();
  }
}

std::vector<check_case> check_cases() {
  std::vector<check_case> cases;
  for (const refused_row &row : refused_rows()) {
    cases.push_back({row.name, row.call, row.host, row.amount, false, row.message});
  }
  constexpr host_kind null_host = host_kind::null;
  constexpr host_kind empty_host = host_kind::empty;
  constexpr host_kind good_host = host_kind::valid;
  const check_case with_cancel[] = {
      {"ping_cancelled", test_call::ping, good_host, 1, true, "Cancelled by user"},
      {"ping_null_host_before_cancel", test_call::ping, null_host, 1, true, "Invalid host"},
      {"download_cancelled", test_call::download, good_host, 100, true, "Cancelled by user"},
      {"download_length_before_cancel", test_call::download, good_host, 0, true,
       "Invalid duration"},
      {"upload_cancelled", test_call::upload, good_host, 100, true, "Cancelled by user"},
      {"upload_length_before_cancel", test_call::upload, good_host, 0, true, "Invalid duration"},
      // The run clears the flag only after its own checks, so it stays set here.
      {"run_all_empty_host_keeps_cancel", test_call::run_all, empty_host, 100, true,
       "Invalid host"},
      {"run_all_zero_length_keeps_cancel", test_call::run_all, good_host, 0, true,
       "Invalid duration"},
  };
  cases.insert(cases.end(), std::begin(with_cancel), std::end(with_cancel));
  return cases;
}

INSTANTIATE_TEST_SUITE_P(AllEntries, EntryChecks, ::testing::ValuesIn(check_cases()), named_case());

class CancelFlag : public library_test {};

TEST_F(CancelFlag, StaysSetForEveryStandAloneTestUntilInit) {
  fake_server &server = serve();
  const std::string snapshot_before = tarvik_result_json();
  tarvik_cancel();
  for (const test_call e :
       {test_call::ping, test_call::download, test_call::upload, test_call::ping}) {
    EXPECT_EQ(call_test(e, server.host(), server.port(), 50), -1.0) << call_name(e);
    EXPECT_STREQ(tarvik_last_error(), "Cancelled by user") << call_name(e);
  }
  EXPECT_FALSE(server.wait_for_connections(1, 100ms));
  EXPECT_EQ(tarvik_result_json(), snapshot_before) << "no test got as far as selecting its server";

  EXPECT_EQ(tarvik_init(), 0);
  EXPECT_STREQ(tarvik_last_error(), "");
  EXPECT_GE(tarvik_ping(server.host(), server.port(), 1), 0.0) << tarvik_last_error();
}

class LastError : public library_test {};

TEST_F(LastError, SuccessLeavesTheMessageOfAnEarlierFailure) {
  int port = 0;
  const unique_fd refusing = bind_refusing_port(address_family::ipv4, &port);
  EXPECT_EQ(tarvik_download("127.0.0.1", port, 100), -1.0);
  const std::string message = "Connect failed to 127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(tarvik_last_error(), message);

  fake_server &server = serve();
  EXPECT_GE(tarvik_ping(server.host(), server.port(), 2), 0.0);
  EXPECT_EQ(tarvik_last_error(), message);
  EXPECT_EQ(current_snapshot().phase, "complete");
}

TEST_F(LastError, InitEmptiesIt) {
  EXPECT_EQ(tarvik_ping("", 1, 1), -1.0);
  EXPECT_STREQ(tarvik_last_error(), "Invalid host");
  EXPECT_EQ(tarvik_init(), 0);
  EXPECT_STREQ(tarvik_last_error(), "");
}

}  // namespace
