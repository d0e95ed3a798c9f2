// tarvik-server in the settings of a locked-down service: a system call filter that
// refuses epoll_pwait2, and a small open-file limit filled by downloads that are never
// read. Either way the server must neither spin nor leave a client waiting unanswered.
// And one that refuses epoll_ctl for accepted connections: the server must say so.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "blocking_io.h"
#include "loopback_client.h"
#include "process_census.h"
#include "server_program.h"
#include "unique_fd.h"

namespace tarvik_hostile {

using namespace tarvik_test;

namespace {

using namespace std::chrono_literals;
using tarvik::unique_fd;

// CPU time (user and system) the process has used so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t after_name = text.rfind(')');
  if (after_name == std::string::npos) return -1.0;
  std::istringstream fields(text.substr(after_name + 2));
  std::string field;
  // State is field 3 of the file; utime and stime are fields 14 and 15.
  for (int i = 3; i < 14; ++i) fields >> field;
  long utime = 0;
  long stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

unique_fd connect_from(const char *source, int port) {
  return connect_loopback(port, {.source = source});
}

enum class probe_outcome { answered, closed, unanswered };

// A probe that either gets its reply or is closed by the server within `limit`.
probe_outcome probe(int port, std::chrono::milliseconds limit) {
  unique_fd fd = connect_from("127.0.0.1", port);
  if (!fd) return probe_outcome::closed;
  const char request[] = "P12345678";
  if (send(fd.get(), request, 9, MSG_NOSIGNAL) != 9) return probe_outcome::closed;
  char reply[8];
  switch (
      receive_until(fd.get(), reply, sizeof reply, std::chrono::steady_clock::now() + limit).end) {
    case receive_end::complete:
      break;
    case receive_end::timed_out:
      return probe_outcome::unanswered;
    case receive_end::closed:
    case receive_end::failed:
      return probe_outcome::closed;
  }
  return probe_outcome::answered;
}

std::vector<std::string> restricted(std::vector<std::string> restrictions,
                                    std::vector<std::string> server_args) {
  restrictions.push_back("--");
  restrictions.push_back(TARVIK_SERVER_PROGRAM);
  restrictions.insert(restrictions.end(), server_args.begin(), server_args.end());
  return restrictions;
}

TEST(locked_down_server, epoll_pwait2_refused_by_a_filter_costs_no_cpu) {
  server_program server(TARVIK_RESTRICTED_EXEC,
                        restricted({"--deny-epoll-pwait2"},
                                   {"--listen", "127.0.0.1", "--port", "0", "--workers", "2"}));
  ASSERT_GT(server.port(), 0) << "the server did not report its port; it wrote: " << server.err();
  EXPECT_EQ(probe(server.port(), 2000ms), probe_outcome::answered);
  const double before = cpu_seconds(server.pid());
  std::this_thread::sleep_for(1s);
  const double used = cpu_seconds(server.pid()) - before;
  EXPECT_LT(used, 0.3) << "idle workers spin on a refused system call";
  EXPECT_EQ(probe(server.port(), 2000ms), probe_outcome::answered);
  EXPECT_EQ(server.stop(), 0) << server.err();
}

TEST(locked_down_server, out_of_descriptors_every_client_is_answered_or_refused) {
  constexpr int NOFILE = 256;
  server_program server(TARVIK_RESTRICTED_EXEC,
                        restricted({"--nofile", std::to_string(NOFILE)},
                                   {"--listen", "127.0.0.1", "--port", "0", "--workers", "1",
                                    "--stall-timeout-ms", "60000"}));
  ASSERT_GT(server.port(), 0) << "the server did not report its port; it wrote: " << server.err();
  const int port = server.port();
  // Downloads that are never read: each holds a socket and a pipe in the server.
  std::vector<unique_fd> downloads;
  for (int i = 0; i < 150; ++i) {
    unique_fd fd = connect_from("127.0.0.2", port);
    if (fd && send(fd.get(), "D", 1, MSG_NOSIGNAL) == 1) downloads.push_back(std::move(fd));
  }
  ASSERT_GT(downloads.size(), 100u);
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(descriptor_count(server.pid()), NOFILE);
  int answered = 0;
  for (int i = 0; i < 10; ++i) {
    const probe_outcome outcome = probe(port, 1500ms);
    EXPECT_NE(outcome, probe_outcome::unanswered) << "a client was left waiting in the backlog";
    answered += outcome == probe_outcome::answered ? 1 : 0;
  }
  EXPECT_NE(server.err().find("max connections lowered"), std::string::npos) << server.err();
  // Once the downloads have gone, the server serves again.
  downloads.clear();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(probe(port, 2000ms), probe_outcome::answered);
  EXPECT_EQ(server.stop(), 0) << server.err();
}

TEST(locked_down_server, refuses_to_start_when_the_open_file_limit_leaves_no_room) {
  server_program server(TARVIK_RESTRICTED_EXEC,
                        restricted({"--nofile", "1024"},
                                   {"--listen", "127.0.0.1", "--port", "0", "--workers", "1024"}));
  EXPECT_LT(server.port(), 0) << server.err();
  EXPECT_FALSE(server.running()) << server.err();
  EXPECT_NE(server.err().find("leaves room for only"), std::string::npos) << server.err();
}

// How often `text` occurs in the server's output.
int occurrences(server_program &server, const std::string &text) {
  const std::string output = server.err();
  int count = 0;
  for (std::size_t at = output.find(text); at != std::string::npos;
       at = output.find(text, at + 1)) {
    ++count;
  }
  return count;
}

TEST(locked_down_server, a_refused_epoll_ctl_is_reported_once_and_serving_goes_on) {
  // The listeners and the wake-up descriptor are added with low numbers at start; every
  // connection from FIRST_REFUSED on cannot be added to the epoll set.
  constexpr int FIRST_REFUSED = 32;
  constexpr int CLIENTS = 64;
  const std::string reported = "epoll_ctl: Operation not permitted";
  server_program server(TARVIK_RESTRICTED_EXEC,
                        restricted({"--deny-epoll-ctl-add-from", std::to_string(FIRST_REFUSED)},
                                   {"--listen", "127.0.0.1", "--port", "0", "--workers", "1"}));
  ASSERT_GT(server.port(), 0) << "the server did not report its port; it wrote: " << server.err();
  std::vector<unique_fd> idle;
  for (int i = 0; i < CLIENTS; ++i) {
    unique_fd fd = connect_from("127.0.0.1", server.port());
    if (fd) idle.push_back(std::move(fd));
  }
  ASSERT_GT(idle.size(), static_cast<std::size_t>(FIRST_REFUSED)) << server.err();
  // Bounded wait for the server, which a loaded machine may slow, and the reader of its
  // output. The descriptors below FIRST_REFUSED include those the server holds from its
  // start, so at least CLIENTS - FIRST_REFUSED connections land at or above it.
  for (int i = 0; i < 200 && occurrences(server, "end=error") < CLIENTS - FIRST_REFUSED; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  const int refused = occurrences(server, "end=error");
  EXPECT_GT(refused, 1) << server.err();
  EXPECT_GE(occurrences(server, reported), 1) << server.err();
  EXPECT_LT(occurrences(server, reported), refused) << "one report per failed call is a log flood";
  idle.clear();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(probe(server.port(), 2000ms), probe_outcome::answered);
  EXPECT_EQ(server.stop(), 0) << server.err();
}

}  // namespace

}  // namespace tarvik_hostile
