// The tarvik-server program as an operator runs it: options, exit statuses, the log on
// stderr and a clean stop on SIGINT and SIGTERM.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "running_program.h"
#include "test_support.h"
#include "yyjson_owner.h"

namespace tarvik::server::testing {
namespace {

// Digits and separators of "2024-05-01T12:00:00.123Z": 'd' stands for any digit.
bool is_utc_timestamp(const std::string &text) {
  const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (text.size() != shape.size()) {
    return false;
  }
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                                    : text[i] == shape[i];
    if (!ok) {
      return false;
    }
  }
  return true;
}

// One command line and what must come of it. The name becomes the last part of the test's name, so
// it has to be unique in the list and made of letters, digits and underscores.
struct usage_case {
  const char *name;
  std::vector<std::string> args;
  int status;
  const char *out_has;  // "" for nothing to look for
  const char *err_has;
};

// GoogleTest finds this by argument-dependent lookup and shows the case by its name in messages,
// where it would otherwise dump the struct's raw bytes.
void PrintTo(const usage_case &c, std::ostream *out) { *out << c.name; }

class Usage : public ::testing::TestWithParam<usage_case> {};

// Each case runs the program to its end before its output is searched. A program that took the bad
// option and went on serving would fail at the wait, not hang the test.
TEST_P(Usage, ExitsWithTheRightStatusAndText) {
  const usage_case &c = GetParam();
  program p(c.args);
  ASSERT_TRUE(p.started());
  EXPECT_EQ(p.wait_exit(5000), c.status);
  // An empty out_has is found at position 0 in whatever text there is, even none, so such a case
  // passes here without a branch of its own. The same holds for err_has below.
  EXPECT_NE(p.out().find(c.out_has), std::string::npos) << p.out();
  EXPECT_NE(p.err().find(c.err_has), std::string::npos) << p.err();
}

INSTANTIATE_TEST_SUITE_P(
    Options, Usage,
    ::testing::Values(
        usage_case{"help", {"--help"}, 0, "--max-per-address", ""},
        usage_case{"version", {"--version"}, 0, "tarvik-server 1.", ""},
        usage_case{"unknown_flag", {"--no-such-flag"}, 2, "", "--no-such-flag"},
        usage_case{"port_out_of_range", {"--port", "70000"}, 2, "", "70000"},
        usage_case{"bad_port_range", {"--port", "9010-9000"}, 2, "", "9010-9000"},
        usage_case{"port_twice", {"--port", "9000,9000"}, 2, "", "given twice"},
        usage_case{"negative_limit", {"--max-connections", "-1"}, 2, "", "max-connections"},
        usage_case{"bad_log_format", {"--log-format", "xml"}, 2, "", "xml"},
        usage_case{"bad_address",
                   {"--listen", "not-an-address.invalid", "--port", "0"},
                   2,
                   "",
                   "not-an-address.invalid"},
        // Each of these once listened on every address without saying so.
        usage_case{"empty_address", {"--listen", "", "--port", "0"}, 2, "", "'' is not an address"},
        usage_case{
            "address_zero", {"--listen", "0", "--port", "0"}, 2, "", "'0' is not an address"},
        usage_case{
            "short_ipv4", {"--listen", "127.1", "--port", "0"}, 2, "", "'127.1' is not an address"},
        // Below the floor the pacer's schedule overflows.
        usage_case{"rate_cap_too_small",
                   {"--listen", "127.0.0.1", "--port", "0", "--rate-cap-mbps", "1e-12"},
                   2,
                   "",
                   "rate-cap-mbps"},
        usage_case{"rate_cap_negative",
                   {"--listen", "127.0.0.1", "--port", "0", "--rate-cap-mbps", "-5"},
                   2,
                   "",
                   "rate-cap-mbps"},
        // The metrics address: numeric or localhost, never a name to look up.
        usage_case{"metrics_no_port",
                   {"--port", "0", "--metrics", "127.0.0.1"},
                   2,
                   "",
                   "--metrics: '127.0.0.1'"},
        usage_case{"metrics_host_name",
                   {"--port", "0", "--metrics", "metrics.invalid:9010"},
                   2,
                   "",
                   "--metrics: 'metrics.invalid:9010'"},
        usage_case{"metrics_bad_port",
                   {"--port", "0", "--metrics", "127.0.0.1:65536"},
                   2,
                   "",
                   "127.0.0.1:65536"},
        usage_case{"metrics_ipv6_unbracketed",
                   {"--port", "0", "--metrics", "::1:9010"},
                   2,
                   "",
                   "'::1:9010'"},
        usage_case{"metrics_empty", {"--port", "0", "--metrics", ""}, 2, "", "--metrics: ''"}),
    [](const auto &p) { return std::string(p.param.name); });

// A start-up error is a line of the log like the others, in its format and whole: each
// line of stderr is one line of the log, the error last, after the lines of the ports
// that were listened on before it.
struct start_error_case {
  const char *name;
  const char *format;
  bool metrics;  // the port taken is the metrics port, not the test port
};

void PrintTo(const start_error_case &c, std::ostream *out) { *out << c.name; }

class StartError : public ::testing::TestWithParam<start_error_case> {};

TEST_P(StartError, IsOneWholeLineOfTheLogWithStatus2) {
  const start_error_case &c = GetParam();
  running_server holder;
  ASSERT_TRUE(holder.started) << holder.error;
  const std::string taken = std::to_string(holder.port());
  std::vector<std::string> args = {"--listen", "127.0.0.1", "--log-format",
                                   c.format,   "--workers", "1"};
  if (c.metrics) {
    args.insert(args.end(), {"--port", "0", "--metrics", "127.0.0.1:" + taken});
  } else {
    args.insert(args.end(), {"--port", "0," + taken});
  }
  program p(args);
  EXPECT_EQ(p.wait_exit(5000), 2);
  const std::string expected = c.metrics ? "metrics on 127.0.0.1:" + taken + ": cannot listen"
                                         : "127.0.0.1:" + taken + ": Address already in use";
  std::istringstream lines(p.err());
  std::vector<std::string> seen;
  for (std::string line; std::getline(lines, line);) {
    seen.push_back(line);
  }
  ASSERT_FALSE(seen.empty());
  const bool json = std::string(c.format) == "json";
  for (const std::string &line : seen) {
    if (json) {
      const tarvik::yyjson_doc_owner doc(yyjson_read(line.data(), line.size(), 0));
      ASSERT_NE(doc, nullptr) << "not a JSON line: " << line;
      EXPECT_NE(yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(doc.get()), "time")), nullptr)
          << line;
    } else {
      EXPECT_TRUE(is_utc_timestamp(line.substr(0, line.find(' ')))) << "not a log line: " << line;
      EXPECT_NE(line.find(" tarvik-server: "), std::string::npos) << line;
    }
  }
  const std::string &last = seen.back();
  if (json) {
    const tarvik::yyjson_doc_owner doc(yyjson_read(last.data(), last.size(), 0));
    ASSERT_NE(doc, nullptr) << last;
    const char *error = yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(doc.get()), "error"));
    ASSERT_NE(error, nullptr) << last;
    EXPECT_EQ(std::string(error).rfind(expected, 0), 0u) << last;
  } else {
    EXPECT_NE(last.find(" tarvik-server: error: " + expected), std::string::npos) << last;
  }
  if (c.metrics) {
    EXPECT_NE(p.err().find("listening on 127.0.0.1:"), std::string::npos) << p.err();
  }
}

// Under --log-format json an error in the options is a JSON line too, whatever the
// place of the format among the options, and the option parser's or the server's own.
TEST(Program, OptionErrorsUnderJsonAreOneJsonLine) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--log-format", "json", "--port", "70000"}, "70000"},
      {{"--port", "9010-9000", "--log-format=json"}, "--port: '9010-9000'"},
      {{"--log-format", "json", "--port", "0", "--metrics", "metrics.invalid:9010"}, "--metrics: "},
      {{"--log-format", "json", "--no-such-flag"}, "--no-such-flag"},
  };
  for (const auto &[args, named] : cases) {
    program p(args);
    EXPECT_EQ(p.wait_exit(5000), 2) << args.back();
    const std::string err = p.err();
    ASSERT_FALSE(err.empty()) << args.back();
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "not one line: " << err;
    const tarvik::yyjson_doc_owner doc(yyjson_read(err.data(), err.size(), 0));
    ASSERT_NE(doc, nullptr) << err;
    const char *error = yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(doc.get()), "error"));
    ASSERT_NE(error, nullptr) << err;
    EXPECT_NE(std::string(error).find(named), std::string::npos) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, StartError,
                         ::testing::Values(start_error_case{"port_text", "text", false},
                                           start_error_case{"port_json", "json", false},
                                           start_error_case{"metrics_text", "text", true},
                                           start_error_case{"metrics_json", "json", true}),
                         [](const auto &p) { return std::string(p.param.name); });

struct stop_case {
  const char *name;
  int signal_number;
};

void PrintTo(const stop_case &c, std::ostream *out) { *out << c.name; }

class CleanStop : public ::testing::TestWithParam<stop_case> {};

// Three clients cover the states a connection can be in when the stop comes: one that never sent a
// request, one in the middle of a download, and one that has already gone with a reset.
TEST_P(CleanStop, ClosesEveryConnectionAndExitsZero) {
  program p({"--listen", "127.0.0.1", "--port", "0", "--workers", "2"});
  const int port = p.port(5000);
  ASSERT_GT(port, 0) << p.err();
  unique_fd idle = connect_loopback(port);
  unique_fd download = connect_loopback(port);
  ASSERT_TRUE(send_text(download.get(), "D"));
  // Receiving a full 1 MiB shows that the stream is running before the signal is sent, so the stop
  // has to cut it short.
  ASSERT_EQ(recv_exact(download.get(), 1 << 20).size(), 1u << 20);
  // A client that resets in the middle of a download: no SIGPIPE may end the server.
  unique_fd resetter = connect_loopback(port);
  ASSERT_TRUE(send_text(resetter.get(), "D"));
  ASSERT_EQ(recv_exact(resetter.get(), 4096).size(), 4096u);
  // Lingering switched on with a time of zero makes close send a reset at once instead of the
  // usual orderly end.
  const linger abort_on_close{1, 0};
  ::setsockopt(resetter.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  resetter.reset();
  // The other download is still open, so the first download line in the log belongs to the client
  // that reset. Waiting for it also makes sure that the server has dealt with the reset before the
  // signal arrives.
  const std::string ended = p.wait_for_line("exchange=download", 5000);
  EXPECT_NE(ended.find("end=done"), std::string::npos) << p.err();

  p.signal(GetParam().signal_number);
  EXPECT_EQ(p.wait_exit(5000), 0) << p.err();
  // An orderly end and a reset are both accepted; what may not happen is that a connection
  // outlives the program.
  EXPECT_NE(wait_for_close(idle.get(), 2000), close_kind::still_open);
  EXPECT_NE(wait_for_close(download.get(), 2000), close_kind::still_open);
  const std::string &err = p.err();
  // The idle client sent nothing, so its line names no exchange and counts no bytes.
  EXPECT_NE(err.find("exchange=none bytes=0"), std::string::npos) << err;
  EXPECT_NE(err.find("end=stopped"), std::string::npos) << err;
  EXPECT_NE(err.find("tarvik-server: stopped"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Signals, CleanStop,
                         ::testing::Values(stop_case{"SIGTERM", SIGTERM},
                                           stop_case{"SIGINT", SIGINT}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(Program, TextLogLineHasEveryField) {
  program p({"--listen", "127.0.0.1", "--port", "0", "--workers", "1"});
  const int port = p.port(5000);
  ASSERT_GT(port, 0) << p.err();
  {
    unique_fd c = connect_loopback(port);
    ASSERT_TRUE(send_text(c.get(), "P12345678"));
    ASSERT_EQ(recv_exact(c.get(), 8).size(), 8u);
  }
  const std::string line = p.wait_for_line("exchange=probe", 5000);
  std::istringstream fields(line);
  std::vector<std::string> parts;
  for (std::string part; fields >> part;) {
    parts.push_back(part);
  }
  ASSERT_EQ(parts.size(), 6u) << line;
  EXPECT_TRUE(is_utc_timestamp(parts[0])) << line;
  EXPECT_EQ(parts[1].rfind("client=127.0.0.1:", 0), 0u) << line;
  EXPECT_EQ(parts[2], "exchange=probe");
  EXPECT_EQ(parts[3], "bytes=8");
  EXPECT_EQ(parts[4].rfind("duration_ms=", 0), 0u) << line;
  EXPECT_GE(std::atof(parts[4].c_str() + 12), 0.0);
  EXPECT_EQ(parts[5], "end=done");
}

TEST(Program, JsonLogLinesParse) {
  program p({"--listen", "127.0.0.1", "--port", "0", "--workers", "1", "--log-format", "json"});
  const int port = p.port(5000);
  ASSERT_GT(port, 0) << p.err();
  {
    unique_fd c = connect_loopback(port);
    // One byte of request and ten of payload: the log has to say 10, not 11. Shutting down the
    // sending side is what tells the server that the upload is over.
    ASSERT_TRUE(send_text(c.get(), "U0123456789"));
    ::shutdown(c.get(), SHUT_WR);
    EXPECT_EQ(wait_for_close(c.get(), 3000), close_kind::end_of_stream);
  }
  const std::string line = p.wait_for_line("\"exchange\":\"upload\"", 5000);
  const tarvik::yyjson_doc_owner doc(yyjson_read(line.data(), line.size(), 0));
  // yyjson_read gives null for anything but one complete JSON value, so a broken line stops the
  // test here. The strings and values read below belong to doc and live as long as it does.
  ASSERT_NE(doc, nullptr) << line;
  yyjson_val *root = yyjson_doc_get_root(doc.get());
  EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(root, "exchange")), "upload");
  EXPECT_EQ(yyjson_get_uint(yyjson_obj_get(root, "bytes")), 10u);
  EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(root, "end")), "done");
  // yyjson calls a number real only if it is written as one: 3.0 passes, a bare 3 is an integer
  // and fails.
  EXPECT_TRUE(yyjson_is_real(yyjson_obj_get(root, "duration_ms")));
  EXPECT_EQ(std::string(yyjson_get_str(yyjson_obj_get(root, "client"))).rfind("127.0.0.1:", 0), 0u);
  EXPECT_NE(yyjson_get_str(yyjson_obj_get(root, "time")), nullptr);
}

TEST(Program, QuietShowsWhereItListensButNoConnections) {
  program p({"--listen", "127.0.0.1", "--port", "0", "--workers", "1", "--quiet"});
  const int port = p.port(5000);
  ASSERT_GT(port, 0) << p.err();
  {
    unique_fd c = connect_loopback(port);
    ASSERT_TRUE(send_text(c.get(), "P12345678"));
    ASSERT_EQ(recv_exact(c.get(), 8).size(), 8u);
  }
  // A second probe proves the first one was finished (and would have been logged).
  {
    unique_fd c = connect_loopback(port);
    ASSERT_TRUE(send_text(c.get(), "P12345678"));
    ASSERT_EQ(recv_exact(c.get(), 8).size(), 8u);
  }
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(5000), 0);
  // Searched after the exit, so a connection line written as late as during the stop would be
  // found as well.
  EXPECT_EQ(p.err().find("exchange="), std::string::npos) << p.err();
}

// Pings on fresh connections, as fast as they are answered; how many failed, counting
// stops at the first failure (each one costs a receive time-out).
int failed_pings(int port, int count) {
  for (int i = 0; i < count; ++i) {
    unique_fd c = connect_loopback(port, false, 1000);
    if (!c || !send_text(c.get(), "P12345678") || recv_exact(c.get(), 8).size() != 8) {
      // Counts the pings never tried as failed too: with a count of 600 and a failure at i = 598
      // the result is 2.
      return count - i;
    }
  }
  return 0;
}

TEST(Program, LogThatNobodyReadsHoldsUpNoProbeAndNoStop) {
  program p({"--listen", "127.0.0.1", "--port", "0", "--workers", "1"});
  const int port = p.port(5000);
  ASSERT_GT(port, 0) << p.err();
  // From here on stderr is not read: its pipe (64 KiB) fills after a few hundred lines.
  EXPECT_EQ(failed_pings(port, 3000), 0) << "a worker waited for the log";
  p.signal(SIGTERM);
  // Neither this call nor its message goes through p.err(), as the other tests do, because reading
  // the pipe would free the log that has to stay stuck.
  EXPECT_EQ(p.exit_unread(5000), 0) << "SIGTERM did not end a server whose log is stuck";
}

TEST(Program, FloodOfConnectionsIsSummarisedInTheLog) {
  program p({"--listen", "127.0.0.1", "--port", "0", "--workers", "1", "--log-rate", "100"});
  const int port = p.port(5000);
  ASSERT_GT(port, 0) << p.err();
  ASSERT_EQ(failed_pings(port, 600), 0);
  const std::string summary = p.wait_for_line("connection lines left out", 5000);
  EXPECT_NE(summary.find("done "), std::string::npos) << summary;
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(5000), 0);
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = p.err().find("exchange=probe", at)) != std::string::npos; ++at) {
    ++lines;
  }
  EXPECT_LT(lines, 600u) << "one line for every connection of a flood";
  EXPECT_GT(lines, 0u);
}

TEST(Program, RefusalsAreCountedInOneReportNotLoggedOneByOne) {
  program p({"--listen", "127.0.0.1", "--port", "0", "--workers", "1", "--max-connections", "1"});
  const int port = p.port(5000);
  ASSERT_GT(port, 0) << p.err();
  // A download: a busy holder, which no newcomer evicts.
  unique_fd held = connect_loopback(port);
  ASSERT_TRUE(send_text(held.get(), "D"));
  ASSERT_EQ(recv_exact(held.get(), 1).size(), 1u);  // streaming, no longer idle
  for (int i = 0; i < 50; ++i) {
    unique_fd refused = connect_loopback(port);
    // Each newcomer is seen closed before the next one connects, so all 50 meet the limit while
    // the download holds the only place.
    EXPECT_NE(wait_for_close(refused.get(), 2000), close_kind::still_open);
  }
  EXPECT_NE(p.wait_for_line("connection limit reached", 5000), "") << p.err();
  held.reset();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(5000), 0);
  // The limit shows up as a report, never as the end of a single connection. Looking after the
  // exit covers the whole log.
  EXPECT_EQ(p.err().find("end=limit_total"), std::string::npos) << p.err();
}

TEST(Program, HostNameIsNotLookedUpAtStart) {
  // This machine's own name, which the name service usually knows: still not taken.
  char name[256] = {};
  // The buffer starts as zeros and its last byte is kept from the call, so the name is terminated
  // even if gethostname cuts it short.
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  program p({"--listen", name, "--port", "0"});
  EXPECT_EQ(p.wait_exit(5000), 2) << p.err();
  EXPECT_NE(p.err().find("numeric"), std::string::npos) << p.err();
}

// The one name that is taken although it is not numeric. A port to listen on and a clean stop are
// enough here; no client connects.
TEST(Program, LocalhostMeansLoopback) {
  program p({"--listen", "localhost", "--port", "0", "--workers", "1"});
  const int port = p.port(5000);
  ASSERT_GT(port, 0) << p.err();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(5000), 0);
}

TEST(Program, HangupAndUserSignalsAreLoggedAndIgnored) {
  program p({"--listen", "127.0.0.1", "--port", "0", "--workers", "1"});
  const int port = p.port(5000);
  ASSERT_GT(port, 0) << p.err();
  // The default action of all three signals is to end the process, so without handling, the first
  // one would kill the program and its line would never come.
  for (const auto &[number, name] : {std::pair{SIGHUP, "SIGHUP"}, std::pair{SIGUSR1, "SIGUSR1"},
                                     std::pair{SIGUSR2, "SIGUSR2"}}) {
    p.signal(number);
    EXPECT_NE(p.wait_for_line(std::string("ignoring ") + name, 5000), "") << p.err();
  }
  // Being alive is not enough: a fresh connection must still be answered after the signals.
  EXPECT_EQ(failed_pings(port, 1), 0);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(5000), 0) << p.err();
}

// Where tcp_mem is hidden (a network namespace of its own has none), the budget is what
// the host's own tcp_mem gives, derived from the host's memory as the kernel derives it,
// and the start-up line says so.
TEST(Program, QueueBudgetWhereTcpMemIsHiddenIsDerivedAsTheKernelSizesIt) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a network namespace of its own needs root";
  }
  std::ifstream in("/proc/sys/net/ipv4/tcp_mem");
  long low = 0;
  ASSERT_TRUE(in >> low);
  const double host_mib =
      static_cast<double>(low) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 4 / (1 << 20);
  tarvik_test::server_program p(
      "/usr/bin/unshare", {"--net", TARVIK_SERVER_PROGRAM, "--listen", "0.0.0.0", "--port", "0"});
  ASSERT_TRUE(p.started());
  const std::string line = p.wait_for_line("queued stream data budget", 10000);
  ASSERT_FALSE(line.empty()) << p.err();
  EXPECT_NE(line.find("tcp_mem unreadable: a quarter of the first figure the kernel gives it for"),
            std::string::npos)
      << line;
  const std::size_t at = line.find("budget: ");
  ASSERT_NE(at, std::string::npos);
  const double mib = std::atof(line.c_str() + at + 8);
  // The kernel counts the pages free at boot, a little less than the memory.
  EXPECT_GT(mib, host_mib * 0.97) << line;
  EXPECT_LT(mib, host_mib * 1.05) << line;
  EXPECT_EQ(p.stop(), 0);
}

// Under an open-file limit of 4096, a connection that does not stream holds one
// descriptor: the limit is lowered only to leave the pipes' pool its share, the
// start-up line says how, and 3500 idle connections are all held, as the host's
// socket table shows.
TEST(Program, AnOpenFileLimitOf4096HoldsThousandsOfIdleConnections) {
  constexpr int IDLE = 3500;
  tarvik_test::server_program p(
      "/usr/bin/prlimit",
      {"--nofile=4096:4096", TARVIK_SERVER_PROGRAM, "--listen", "127.0.0.1", "--port", "0",
       "--workers", "2", "--request-timeout-ms", "60000", "--quiet"});
  ASSERT_TRUE(p.started());
  const std::string line = p.wait_for_line("max connections lowered", 10000);
  EXPECT_NE(line.find("by the open-file limit (4096: one descriptor each, "), std::string::npos)
      << line;
  const int port = p.port();
  ASSERT_GT(port, 0) << p.err();
  std::vector<unique_fd> idle;
  std::set<std::string> ends;
  for (int i = 0; i < IDLE; ++i) {
    idle.push_back(connect_loopback(port));
    ASSERT_TRUE(idle.back()) << "connection " << i;
    ends.insert(local_endpoint(idle.back().get()));
  }
  const auto held = [&] {
    int established = 0;
    for (const tcp_socket_entry &entry : tcp_sockets_on_port(port)) {
      established += entry.state == TCP_STATE_ESTABLISHED && ends.count(entry.remote) > 0 ? 1 : 0;
    }
    return established;
  };
  // Every one accepted and none closed: the server's ends all stand, a moment later too.
  EXPECT_TRUE(eventually([&] { return held() == IDLE; }, 5000))
      << held() << " of " << IDLE << " held";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(held(), IDLE);
  idle.clear();
  EXPECT_EQ(p.stop(), 0);
}

}  // namespace
}  // namespace tarvik::server::testing
