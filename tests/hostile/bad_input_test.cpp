// Bad input to the library, as a table: null, empty, over-long and odd hosts, ports
// out of range, and counts and durations at the ends of int. Each case gives exactly
// its message and result, a snapshot that is valid JSON with the fields the case
// implies (or "{}" where the host cannot be written as JSON, or the earlier text where
// the call is refused), no progress report where none is due, and nothing left open.
//
// The program runs in a network namespace of its own, so a host that the resolver
// would send to a name server fails without anything leaving the machine.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "hostile_server.h"
#include "private_network.h"
#include "process_census.h"
#include "refused_arguments.h"
#include "snapshot.h"
#include "tarvik.h"
#include "test_time.h"

namespace tarvik_hostile {

using namespace tarvik_test;

namespace {

bool private_network = false;
std::string private_network_problem;

// Nothing listens on this port inside the namespace.
inline constexpr int CLOSED_PORT = 9000;
// Counts and durations at the ends of int must still return within this.
inline constexpr double CALL_LIMIT_MS = 20000.0;

// What the snapshot must be after the call.
enum class snapshot_after {
  unchanged,     // byte for byte the text from before the call
  empty_object,  // "{}": the server text is not valid UTF-8
  fresh,         // a record just bound to `server`, with `phase` and `duration_ms`
  measured,      // bound to the local server, `phase`, the result stored
};

struct bad_case {
  std::string name;
  test_call what;
  std::optional<std::string> host;  // nullopt: a null pointer
  int port;                         // LOCAL_SERVER: the port of the local server
  int amount;                       // probe count or test length
  double result;                    // -1.0, or RESULT_AT_LEAST_ZERO
  std::string message;              // exact last-error text after the call
  snapshot_after snapshot;
  std::string server;  // the server text, for fresh and measured snapshots
  std::string phase;
  long long duration_ms = 0;
  int connections = -1;       // connections the local server must have seen; -1: any
  connection_plan plan = {};  // how the local server serves them
};

// Test names and failure messages show the case by its name.
void PrintTo(const bad_case &c, std::ostream *os) { *os << c.name; }

inline constexpr int LOCAL_SERVER = -1000;
inline constexpr double RESULT_AT_LEAST_ZERO = -2.0;

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// Every control character, again and again, to 255 characters: each one is written as
// a six-character escape, so the snapshot grows far beyond 1023 characters.
std::string control_characters_255() {
  std::string text;
  for (std::size_t i = 0; i < 255; ++i) text += static_cast<char>(1 + i % 31);
  return text;
}

// A numeric host that resolves to 127.0.0.1 however long it is: leading zeros.
const std::string LONG_NUMERIC_HOST = repeat('0', 300) + "127.0.0.1";

std::string connect_failed(const std::string &host, int port) {
  return ("Connect failed to " + host + ":" + std::to_string(port)).substr(0, 255);
}

// Hosts that are not numeric may go to the resolver's name server; without a private
// network they are not tried.
bool may_reach_a_name_server(const bad_case &c) {
  if (!c.host || c.host->empty()) return false;
  return *c.host != "127.0.0.1" && *c.host != LONG_NUMERIC_HOST;
}

const connection_plan SERVE_WELL = {misbehaviour::well, 0, 0};
// Streams or takes in 256 KiB and then closes: a download of any length ends there,
// and an upload of any length fails there.
const connection_plan STREAM_THEN_CLOSE = {misbehaviour::short_stream, 0, 262144};

// The refused rows that the library's entry checks run too: nothing but the message
// changes.
bad_case refused(const refused_row &row) {
  std::optional<std::string> host;
  if (row.host == host_kind::empty) host = "";
  if (row.host == host_kind::valid) host = "127.0.0.1";
  return {row.name,   row.call, host,        LOCAL_SERVER,
          row.amount, -1.0,     row.message, snapshot_after::unchanged,
          "",         ""};
}

std::vector<bad_case> make_cases() {
  std::vector<bad_case> table;
  for (const refused_row &row : refused_rows()) table.push_back(refused(row));
  const bad_case more[] = {
      // Hosts: the server text is cut to 255 characters, and the snapshot escapes it.
      {"ping_host_255", test_call::ping, repeat('a', 255), CLOSED_PORT, 1, -1.0,
       "DNS resolution failed", snapshot_after::fresh, repeat('a', 255), "ping"},
      {"ping_host_256", test_call::ping, repeat('a', 256), CLOSED_PORT, 1, -1.0,
       "DNS resolution failed", snapshot_after::fresh, repeat('a', 255), "ping"},
      {"download_host_4000", test_call::download, repeat('a', 4000), CLOSED_PORT, 100, -1.0,
       "DNS resolution failed", snapshot_after::fresh, repeat('a', 255), "download", 100},
      {"run_all_host_4000", test_call::run_all, repeat('b', 4000), CLOSED_PORT, 100, -1.0,
       "DNS resolution failed", snapshot_after::fresh, repeat('b', 255), "error", 100},
      {"ping_host_control_characters", test_call::ping, std::string("ho\x01st\t\n\x1f"),
       CLOSED_PORT, 1, -1.0, "DNS resolution failed", snapshot_after::fresh,
       std::string("ho\x01st\t\n\x1f:9000"), "ping"},
      {"upload_host_255_control_characters", test_call::upload, control_characters_255(),
       CLOSED_PORT, 100, -1.0, "DNS resolution failed", snapshot_after::fresh,
       control_characters_255(), "upload", 100},
      {"ping_host_quotes_and_backslashes", test_call::ping, "a\"b\\c\\\"", CLOSED_PORT, 1, -1.0,
       "DNS resolution failed", snapshot_after::fresh, "a\"b\\c\\\":9000", "ping"},
      {"ping_host_not_utf8", test_call::ping, std::string("ho\xff\xfest"), CLOSED_PORT, 1, -1.0,
       "DNS resolution failed", snapshot_after::empty_object, "", ""},
      {"download_host_cut_utf8", test_call::download, std::string("h\xc3"), CLOSED_PORT, 50, -1.0,
       "DNS resolution failed", snapshot_after::empty_object, "", ""},
      {"ping_long_host_that_resolves", test_call::ping, LONG_NUMERIC_HOST, CLOSED_PORT, 1, -1.0,
       connect_failed(LONG_NUMERIC_HOST, CLOSED_PORT), snapshot_after::fresh,
       LONG_NUMERIC_HOST.substr(0, 255), "ping"},

      // Ports are not range-checked: they reach the resolver as signed decimal text.
      {"ping_port_zero", test_call::ping, "127.0.0.1", 0, 1, -1.0, "Connect failed to 127.0.0.1:0",
       snapshot_after::fresh, "127.0.0.1:0", "ping"},
      {"ping_port_minus_one", test_call::ping, "127.0.0.1", -1, 1, -1.0, "DNS resolution failed",
       snapshot_after::fresh, "127.0.0.1:-1", "ping"},
      {"ping_port_65536", test_call::ping, "127.0.0.1", 65536, 1, -1.0,
       "Connect failed to 127.0.0.1:65536", snapshot_after::fresh, "127.0.0.1:65536", "ping"},
      {"download_port_int_min", test_call::download, "127.0.0.1", INT_MIN, 100, -1.0,
       "DNS resolution failed", snapshot_after::fresh, "127.0.0.1:-2147483648", "download", 100},
      {"run_all_port_int_max", test_call::run_all, "127.0.0.1", INT_MAX, 100, -1.0,
       "Connect failed to 127.0.0.1:2147483647", snapshot_after::fresh, "127.0.0.1:2147483647",
       "error", 100},

      // Counts and durations at the ends of int, where the call stays bounded.
      {"ping_count_int_min_makes_one_probe", test_call::ping, "127.0.0.1", LOCAL_SERVER, INT_MIN,
       RESULT_AT_LEAST_ZERO, "", snapshot_after::measured, "", "complete", 0, 1, SERVE_WELL},
      {"ping_count_zero_makes_one_probe", test_call::ping, "127.0.0.1", LOCAL_SERVER, 0,
       RESULT_AT_LEAST_ZERO, "", snapshot_after::measured, "", "complete", 0, 1, SERVE_WELL},
      {"ping_count_int_max_makes_1000_probes", test_call::ping, "127.0.0.1", LOCAL_SERVER, INT_MAX,
       RESULT_AT_LEAST_ZERO, "", snapshot_after::measured, "", "complete", 0, 1000, SERVE_WELL},
      {"download_duration_int_max_ends_with_the_stream", test_call::download, "127.0.0.1",
       LOCAL_SERVER, INT_MAX, RESULT_AT_LEAST_ZERO, "", snapshot_after::measured, "", "complete",
       INT_MAX, 1, STREAM_THEN_CLOSE},
      {"download_duration_one", test_call::download, "127.0.0.1", LOCAL_SERVER, 1,
       RESULT_AT_LEAST_ZERO, "", snapshot_after::measured, "", "complete", 1, 1, SERVE_WELL},
      {"upload_duration_int_max_fails_when_the_server_leaves", test_call::upload, "127.0.0.1",
       LOCAL_SERVER, INT_MAX, -1.0, "Send failed", snapshot_after::measured, "", "error", INT_MAX,
       1, STREAM_THEN_CLOSE},
      {"run_all_duration_int_max_keeps_earlier_results", test_call::run_all, "127.0.0.1",
       LOCAL_SERVER, INT_MAX, -1.0, "Send failed", snapshot_after::measured, "", "error", INT_MAX,
       12, STREAM_THEN_CLOSE},
  };
  table.insert(table.end(), std::begin(more), std::end(more));
  return table;
}

const std::vector<bad_case> &cases() {
  static const std::vector<bad_case> table = make_cases();
  return table;
}

// Progress reports seen since the last reset.
std::atomic<int> reports{0};
void count_report(const char *, int, double) { ++reports; }

double invoke(const bad_case &c, int port) {
  return call_test(c.what, c.host ? c.host->c_str() : nullptr, port, c.amount);
}

int settled_threads(int expected) {
  int now = thread_count();
  for (int i = 0; i < 200 && now != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    now = thread_count();
  }
  return now;
}

class bad_input : public testing::TestWithParam<bad_case> {
 protected:
  static void SetUpTestSuite() {
    server_ = new hostile_server;
    std::string error;
    if (!server_->start(&error)) FAIL() << "local server: " << error;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static hostile_server *server_;
};

hostile_server *bad_input::server_ = nullptr;

TEST_P(bad_input, call) {
  const bad_case &c = GetParam();
  if (!private_network && may_reach_a_name_server(c)) {
    GTEST_SKIP() << "no network namespace of its own (" << private_network_problem
                 << "), and this host could be sent to a name server";
  }
  const int local = server_->port();
  const int port = c.port == LOCAL_SERVER ? local : c.port;

  // A known record first: one good probe against the local server.
  tarvik_init();
  server_->begin_fixed_run(SERVE_WELL);
  ASSERT_GE(tarvik_ping("127.0.0.1", local, 1), 0.0) << tarvik_last_error();
  server_->end_run();
  tarvik_init();
  const std::string before = tarvik_result_json();
  const int descriptors = descriptor_count();
  const int threads = thread_count();

  reports = 0;
  tarvik_set_tick(count_report);
  server_->begin_fixed_run(c.plan);
  const auto start = std::chrono::steady_clock::now();
  const double result = invoke(c, port);
  const double elapsed = ms_since(start);
  tarvik_set_tick(nullptr);
  const int connections = static_cast<int>(server_->end_run().size());
  const std::string message = tarvik_last_error();
  const std::string after = tarvik_result_json();

  EXPECT_LT(elapsed, CALL_LIMIT_MS);
  if (c.result == RESULT_AT_LEAST_ZERO) {
    EXPECT_GE(result, 0.0) << "last error: " << message;
    EXPECT_EQ(message, "") << "a success leaves the emptied last error alone";
  } else {
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(message, c.message);
  }
  if (c.connections >= 0) {
    EXPECT_EQ(connections, c.connections);
  }
  EXPECT_EQ(descriptor_count(), descriptors) << describe_descriptors();
  EXPECT_EQ(settled_threads(threads), threads);

  switch (c.snapshot) {
    case snapshot_after::unchanged:
      EXPECT_EQ(after, before);
      EXPECT_EQ(reports.load(), 0) << "a refused call makes no progress report";
      EXPECT_EQ(connections, 0) << "a refused call connects nowhere";
      break;
    case snapshot_after::empty_object:
      EXPECT_EQ(after, "{}");
      break;
    case snapshot_after::fresh: {
      const snapshot s = parse_snapshot(after);
      ASSERT_TRUE(s.complete) << s.problem << ": " << after;
      EXPECT_EQ(s.server, c.server);
      EXPECT_EQ(s.phase, c.phase);
      EXPECT_EQ(s.duration_ms, c.duration_ms);
      EXPECT_EQ(s.ping_ms, 0.0);
      EXPECT_EQ(s.jitter_ms, 0.0);
      EXPECT_EQ(s.download_mbps, 0.0);
      EXPECT_EQ(s.upload_mbps, 0.0);
      EXPECT_EQ(reports.load(), 0) << "a failed connection makes no progress report";
      break;
    }
    case snapshot_after::measured: {
      const snapshot s = parse_snapshot(after);
      ASSERT_TRUE(s.complete) << s.problem << ": " << after;
      EXPECT_EQ(s.server, "127.0.0.1:" + std::to_string(local));
      EXPECT_EQ(s.phase, c.phase);
      EXPECT_EQ(s.duration_ms, c.duration_ms);
      if (c.what == test_call::ping) {
        EXPECT_EQ(s.ping_ms, result);
      }
      if (c.what == test_call::download) {
        EXPECT_EQ(s.download_mbps, result);
      }
      // The latency result of the good probe before, or of the run's own stage, stays.
      EXPECT_GT(s.ping_ms, 0.0);
      break;
    }
  }
}

// The snapshot of a 255-character server text of control characters is never cut.
TEST(bad_input_snapshot, keeps_255_escaped_characters_whole) {
  if (!private_network) GTEST_SKIP() << "no network namespace of its own";
  const std::string host = control_characters_255();
  ASSERT_EQ(tarvik_ping(host.c_str(), CLOSED_PORT, 1), -1.0);
  const std::string text = tarvik_result_json();
  EXPECT_GT(text.size(), 1023u);
  const snapshot s = parse_snapshot(text);
  ASSERT_TRUE(s.complete) << s.problem;
  EXPECT_EQ(s.server, host);
}

INSTANTIATE_TEST_SUITE_P(table, bad_input, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<bad_case> &param) {
                           return param.param.name;
                         });

}  // namespace

}  // namespace tarvik_hostile

int main(int argc, char **argv) {
  using namespace tarvik_hostile;
  // Before gtest or anything else starts a thread.
  private_network = enter_private_network(&private_network_problem);
  if (!private_network) {
    std::fprintf(stderr, "bad input: %s; hosts that could reach a name server are skipped\n",
                 private_network_problem.c_str());
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
