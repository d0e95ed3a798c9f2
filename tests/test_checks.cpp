// The checks at the entry of the four test functions: host first, then the test
// length, then the cancel flag. A failed check writes its message and changes nothing
// else: no connection, no report, no new snapshot, and the cancel flag as it was.
#include <chrono>
#include <string>

#include "library_fixture.h"

using namespace tarvik_test;
using namespace std::chrono_literals;

namespace {

enum class entry { ping, download, upload, run_all };

const char *entry_name(entry e) {
  switch (e) {
    case entry::ping:
      return "ping";
    case entry::download:
      return "download";
    case entry::upload:
      return "upload";
    case entry::run_all:
      return "run_all";
  }
  return "?";
}

// Calls a test function; -1 for every failure, whatever its result type.
double call(entry e, const char *host, int port, int length) {
  switch (e) {
    case entry::ping:
      return tarvik_ping(host, port, length);
    case entry::download:
      return tarvik_download(host, port, length);
    case entry::upload:
      return tarvik_upload(host, port, length);
    case entry::run_all:
      return tarvik_run_all(host, port, length);
  }
  return 0.0;
}

enum class host_kind { null, empty, valid };

struct check_case {
  const char *name;
  entry function;
  host_kind host;
  int length;  // the probe count of tarvik_ping, the test length of the others
  bool cancel_before;
  const char *message;
};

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

  const char *host = c.host == host_kind::null ? nullptr : c.host == host_kind::empty ? "" : server.host();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call(c.function, host, server.port(), c.length), -1.0);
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

constexpr host_kind null_host = host_kind::null;
constexpr host_kind empty_host = host_kind::empty;
constexpr host_kind good_host = host_kind::valid;

const check_case check_cases[] = {
    {"ping_null_host", entry::ping, null_host, 1, false, "Invalid host"},
    {"ping_empty_host", entry::ping, empty_host, 1, false, "Invalid host"},
    {"ping_cancelled", entry::ping, good_host, 1, true, "Cancelled by user"},
    {"ping_null_host_before_cancel", entry::ping, null_host, 1, true, "Invalid host"},
    {"download_null_host", entry::download, null_host, 100, false, "Invalid host"},
    {"download_empty_host", entry::download, empty_host, 100, false, "Invalid host"},
    {"download_zero_length", entry::download, good_host, 0, false, "Invalid duration"},
    {"download_negative_length", entry::download, good_host, -5, false, "Invalid duration"},
    {"download_null_host_before_length", entry::download, null_host, 0, false, "Invalid host"},
    {"download_cancelled", entry::download, good_host, 100, true, "Cancelled by user"},
    {"download_length_before_cancel", entry::download, good_host, 0, true, "Invalid duration"},
    {"upload_null_host", entry::upload, null_host, 100, false, "Invalid host"},
    {"upload_empty_host", entry::upload, empty_host, 100, false, "Invalid host"},
    {"upload_zero_length", entry::upload, good_host, 0, false, "Invalid duration"},
    {"upload_negative_length", entry::upload, good_host, -5, false, "Invalid duration"},
    {"upload_null_host_before_length", entry::upload, null_host, 0, false, "Invalid host"},
    {"upload_cancelled", entry::upload, good_host, 100, true, "Cancelled by user"},
    {"upload_length_before_cancel", entry::upload, good_host, 0, true, "Invalid duration"},
    {"run_all_null_host", entry::run_all, null_host, 100, false, "Invalid host"},
    {"run_all_empty_host", entry::run_all, empty_host, 100, false, "Invalid host"},
    {"run_all_zero_length", entry::run_all, good_host, 0, false, "Invalid duration"},
    {"run_all_negative_length", entry::run_all, good_host, -5, false, "Invalid duration"},
    {"run_all_null_host_before_length", entry::run_all, null_host, 0, false, "Invalid host"},
    // The run clears the flag only after its own checks, so it stays set here.
    {"run_all_empty_host_keeps_cancel", entry::run_all, empty_host, 100, true, "Invalid host"},
    {"run_all_zero_length_keeps_cancel", entry::run_all, good_host, 0, true, "Invalid duration"},
};

INSTANTIATE_TEST_SUITE_P(AllEntries, EntryChecks, ::testing::ValuesIn(check_cases),
                         named_case());

class CancelFlag : public library_test {};

TEST_F(CancelFlag, StaysSetForEveryStandAloneTestUntilInit) {
  fake_server &server = serve();
  const std::string snapshot_before = tarvik_result_json();
  tarvik_cancel();
  for (const entry e : {entry::ping, entry::download, entry::upload, entry::ping}) {
    EXPECT_EQ(call(e, server.host(), server.port(), 50), -1.0) << entry_name(e);
    EXPECT_STREQ(tarvik_last_error(), "Cancelled by user") << entry_name(e);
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
