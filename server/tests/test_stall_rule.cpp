// The stall rule on a real link: two network namespaces made for the test, joined by a
// veth pair, the server in one and its client in the other. A client that stops reading
// shuts its window and is reset; a slow line, or one that goes dark for a few seconds,
// leaves the window open with its data waiting for the line, and is kept. An upload
// whose client sends nothing is reset as well.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quiet_command.h"
#include "test_support.h"

namespace tarvik::server::testing {
namespace {

constexpr const char *SERVER_ADDRESS = "192.0.2.1";  // TEST-NET-1, only inside the link
constexpr const char *CLIENT_ADDRESS = "192.0.2.2";

// Runs an ip(8) command with its output dropped, within 20 s; whether it succeeded.
bool run(std::vector<std::string> args) { return tarvik_test::run_quietly(std::move(args), 20); }

// The two namespaces and the veth pair between them, removed with the object.
class veth_link {
 public:
  veth_link() : name_("tvst" + std::to_string(::getpid())) {
    made_ = run({"ip", "netns", "add", ns(true)});
    made_ = run({"ip", "netns", "add", ns(false)}) && made_;
    made_ = made_ && run({"ip", "link", "add", dev(true), "netns", ns(true), "type", "veth", "peer",
                          "name", dev(false), "netns", ns(false)});
    for (const bool side : {true, false}) {
      made_ =
          made_ &&
          run({"ip", "-n", ns(side), "addr", "add",
               std::string(side ? SERVER_ADDRESS : CLIENT_ADDRESS) + "/24", "dev", dev(side)}) &&
          run({"ip", "-n", ns(side), "link", "set", dev(side), "up"}) &&
          run({"ip", "-n", ns(side), "link", "set", "lo", "up"});
    }
  }
  ~veth_link() {
    run({"ip", "netns", "del", ns(true)});
    run({"ip", "netns", "del", ns(false)});
  }
  bool made() const { return made_; }

  // Calls body with the calling thread in the server's (or the client's) namespace:
  // the sockets it makes belong there for good. Whether it could enter.
  bool inside(bool server_side, const std::function<void()> &body) const {
    unique_fd home(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    unique_fd there(::open(("/run/netns/" + ns(server_side)).c_str(), O_RDONLY | O_CLOEXEC));
    if (!home || !there || ::setns(there.get(), CLONE_NEWNET) != 0) {
      return false;
    }
    body();
    return ::setns(home.get(), CLONE_NEWNET) == 0;
  }
  // The server's end sends at most `rate` (tbf, a queue of half a second).
  bool shape(const std::string &rate) const {
    return run({"ip", "netns", "exec", ns(true), "tc", "qdisc", "add", "dev", dev(true), "root",
                "tbf", "rate", rate, "burst", "1600", "latency", "500ms"});
  }
  // The client's end goes down (nothing crosses the link) or comes back.
  bool set_up(bool up) const {
    return run({"ip", "-n", ns(false), "link", "set", dev(false), up ? "up" : "down"});
  }

 private:
  std::string ns(bool server_side) const { return name_ + (server_side ? "-s" : "-c"); }
  std::string dev(bool server_side) const { return name_ + (server_side ? "s" : "c"); }
  std::string name_;
  bool made_ = false;
};

// never_sends: an upload whose client sends nothing after its request.
enum class reader { never_reads, slow_line, outage, never_sends };

struct stall_rule_case {
  const char *name;
  reader client;
  bool reset;  // the server resets it as stalled
};

void PrintTo(const stall_rule_case &c, std::ostream *out) { *out << c.name; }

class StallRule : public ::testing::TestWithParam<stall_rule_case> {};

TEST_P(StallRule, OnlyAClientThatStopsReadingIsReset) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "making network namespaces needs root";
  }
  const stall_rule_case &c = GetParam();
  veth_link link;
  if (!link.made()) {
    // A root without network namespaces (a chroot, a container): nothing to build the
    // link from. Where namespaces work, the other tests of the suite make them too.
    GTEST_SKIP() << "the veth link could not be made here (no network namespaces)";
  }
  if (c.client == reader::slow_line) {
    ASSERT_TRUE(link.shape("8kbit"));
  }
  constexpr int STALL_MS = 2000;
  limits limit;
  limit.stall_timeout_ms = STALL_MS;
  record_log records;
  std::unique_ptr<server> srv;
  bool started = false;
  std::string error;
  ASSERT_TRUE(link.inside(true, [&] {
    config cfg;
    cfg.listen = {SERVER_ADDRESS};
    cfg.ports = {0};
    cfg.workers = 1;
    cfg.limit = limit;
    cfg.on_connection = records.sink();
    srv = std::make_unique<server>(cfg);
    started = srv->start(&error);
  }));
  ASSERT_TRUE(started) << error;
  unique_fd client;
  ASSERT_TRUE(link.inside(false, [&] {
    client.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int small = 4096;  // a never-reader's window shuts after a few segments
    (void)::setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(srv->bound_ports().front()));
    (void)::inet_pton(AF_INET, SERVER_ADDRESS, &to.sin_addr);
    if (::connect(client.get(), reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
      client.reset();
    }
  }));
  ASSERT_TRUE(client);
  ASSERT_TRUE(send_text(client.get(), c.client == reader::never_sends ? "U" : "D"));

  std::uint64_t before = 0;
  std::uint64_t after = 0;
  switch (c.client) {
    case reader::never_reads:
    case reader::never_sends:
      break;
    case reader::slow_line:
      // Four stall checks at the line's pace.
      EXPECT_EQ(wait_for_close(client.get(), 4 * STALL_MS + 500, &after), close_kind::still_open);
      // The line was the bottleneck: about 1000 bytes a second, far below loopback.
      EXPECT_GT(after, 1000u);
      EXPECT_LT(after, 40000u);
      break;
    case reader::outage:
      EXPECT_EQ(wait_for_close(client.get(), 1000, &before), close_kind::still_open);
      ASSERT_TRUE(link.set_up(false));
      // Read on through the outage, which spans whole stall checks; nothing arrives.
      EXPECT_EQ(wait_for_close(client.get(), 3000), close_kind::still_open);
      ASSERT_TRUE(link.set_up(true));
      // The retransmission back-off after 3 s without acknowledgements is a few seconds.
      EXPECT_EQ(wait_for_close(client.get(), 4 * STALL_MS, &after), close_kind::still_open);
      EXPECT_GT(before, 0u);
      EXPECT_GT(after, 0u) << "nothing arrived after the line came back";
      break;
  }
  if (c.reset) {
    const auto ended =
        records.wait_for([](auto &r) { return r.end == end_kind::stalled; }, 1, 4 * STALL_MS);
    ASSERT_EQ(ended.size(), 1u);
    // At the first check a never-reader's receive buffer still filled; by the second it
    // has not. A never-sender adds no segment, in order or not, to keep it.
    EXPECT_GE(ended[0].duration_ms, STALL_MS - 100.0);
    EXPECT_LT(ended[0].duration_ms, 3 * STALL_MS + 1000.0);
  } else {
    EXPECT_TRUE(records.all().empty()) << end_word(records.all().front().end) << " after "
                                       << records.all().front().duration_ms << " ms";
  }
  client.reset();
  srv->stop();
}

INSTANTIATE_TEST_SUITE_P(
    Readers, StallRule,
    ::testing::Values(stall_rule_case{"never_reads", reader::never_reads, true},
                      stall_rule_case{"line_of_8_kbit", reader::slow_line, false},
                      stall_rule_case{"line_dark_for_3_s", reader::outage, false},
                      stall_rule_case{"upload_never_sends", reader::never_sends, true}),
    [](const auto &p) { return p.param.name; });

}  // namespace
}  // namespace tarvik::server::testing
