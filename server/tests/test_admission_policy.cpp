// The admission policy on its own, without a worker: real loopback connections on the
// deadlines' request list, a worker_view that records what the policy asks of it, and
// the newcomers' verdicts, evictions, refusals and counts it decides.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "admission.h"
#include "admission_policy.h"
#include "deadlines.h"
#include "test_support.h"
#include "wire_protocol.h"
#include "worker_counts.h"

namespace tarvik::server::testing {
namespace {

sockaddr_storage v4(const char *text) {
  sockaddr_storage s{};
  auto &a = reinterpret_cast<sockaddr_in &>(s);
  a.sin_family = AF_INET;
  a.sin_port = htons(1000);
  inet_pton(AF_INET, text, &a.sin_addr);
  return s;
}

constexpr time_ns START = 1000 * NS_PER_S;

// One worker's connections as the policy sees them, each a real loopback connection
// whose server end the policy may look at (a request waiting is bytes on it), with
// what the policy asked the worker to close, in order.
class policy_bench {
 public:
  policy_bench(int max_total, int max_per_address) : admit_(max_total, max_per_address, false) {
    limits limit;
    limit.max_connections = max_total;
    limit.max_per_address = max_per_address;
    admission_policy::settings settings;
    settings.limit = limit;
    settings.admit = &admit_;
    settings.counts = &counts_;
    settings.on_event = &on_event_;
    worker_view view;
    view.timers = &timers_;
    view.close = [this](connection &c, end_kind end, time_ns) {
      closed_.push_back({&c, end});
      timers_.forget(c);
      if (c.holds_stream_place) {
        admit_.end_stream();
      }
      if (!c.ticket_passed) {
        admit_.release(c.ticket);
      }
      c.socket.reset();
    };
    view.serve = [](connection &, time_ns) { ADD_FAILURE() << "no request is read here"; };
    view.recount = [](connection &, time_ns) { ADD_FAILURE() << "no download is counted here"; };
    policy_ = std::make_unique<admission_policy>(settings, std::move(view));
  }

  // A connection from `peer`, accepted at `accepted_at`, admitted and waiting for its
  // request (which has come when `request` is not 0), or lingering after a probe reply.
  connection &hold(const sockaddr_storage &peer, time_ns accepted_at, unsigned char request = 0,
                   phase state = phase::request) {
    connection &c = connections_.emplace_back();
    c.socket = accepted_loopback_pair(&clients_.emplace_back());
    c.peer = peer;
    EXPECT_EQ(admit_.admit(peer, &c.ticket), admit_verdict::admitted);
    c.accepted_at = accepted_at;
    c.state = state;
    if (request != 0) {
      EXPECT_TRUE(send_all(clients_.back().get(), std::span<const unsigned char>(&request, 1)));
      // The byte is on the server's end before the policy looks.
      EXPECT_TRUE(wait_until([&] {
        unsigned char first = 0;
        return ::recv(c.socket.get(), &first, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
      }));
    }
    timers_.set_timer(c,
                      state == phase::ping_linger ? deadline_kind::linger : deadline_kind::request,
                      accepted_at + 5 * NS_PER_S);
    return c;
  }

  admission_policy &policy() { return *policy_; }
  admission &admit() { return admit_; }
  worker_counts &counts() { return counts_; }
  struct closing {
    connection *c;
    end_kind end;
  };
  const std::vector<closing> &closed() const { return closed_; }
  const std::vector<std::string> &events() const { return events_; }

 private:
  template <typename condition>
  static bool wait_until(const condition &done) {
    for (int i = 0; i < 200; ++i) {
      if (done()) {
        return true;
      }
      ::usleep(10000);
    }
    return false;
  }

  admission admit_;
  worker_counts counts_;
  deadlines timers_;
  std::deque<connection> connections_;
  std::deque<unique_fd> clients_;
  std::vector<closing> closed_;
  std::vector<std::string> events_;
  std::function<void(const server_event &)> on_event_ = [this](const server_event &event) {
    events_.push_back(event.text);
  };
  std::unique_ptr<admission_policy> policy_;
};

// At the per-address limit, which of the address's connections gives its place to a
// newcomer from the same address: the oldest that is idle (waiting for its request, or
// left open after a probe reply), never one whose request has come; none idle, the
// newcomer is refused.
struct address_limit_case {
  const char *name;
  std::vector<unsigned char> requests;  // per held connection, oldest first (0: none yet)
  std::vector<phase> states;
  int evicted;  // which held connection gives its place; -1: the newcomer is refused
};

void PrintTo(const address_limit_case &test, std::ostream *out) { *out << test.name; }

class AdmissionPolicyAtTheAddressLimit : public ::testing::TestWithParam<address_limit_case> {};

TEST_P(AdmissionPolicyAtTheAddressLimit, EvictsTheOldestIdleOneOrRefuses) {
  const address_limit_case &test = GetParam();
  const int held = static_cast<int>(test.requests.size());
  policy_bench bench(100, held);
  const sockaddr_storage crowd = v4("192.0.2.10");
  // Another address's idle connection, older than all (the lists are in the order of
  // accept): never the one for this limit.
  connection &other = bench.hold(v4("192.0.2.20"), START - NS_PER_S);
  std::vector<connection *> holders;
  for (int i = 0; i < held; ++i) {
    holders.push_back(&bench.hold(crowd, START + i * NS_PER_MS, test.requests[i], test.states[i]));
  }

  const time_ns now = START + 10 * NS_PER_S;
  const admit_decision decision = bench.policy().on_accept(crowd, now);

  const bool refused = test.evicted < 0;
  EXPECT_EQ(decision.verdict, refused ? admit_verdict::over_address : admit_verdict::admitted);
  EXPECT_FALSE(decision.ahead);
  EXPECT_EQ(bench.counts().refused_per_address.load(), refused ? 1u : 0u);
  EXPECT_EQ(bench.counts().evicted_per_address.load(), refused ? 0u : 1u);
  ASSERT_EQ(bench.events().size(), 1u);
  EXPECT_NE(bench.events()[0].find("per-address limit reached (" + std::to_string(held) +
                                   " open): " + (refused ? "refused" : "evicted") + " 192.0.2.10"),
            std::string::npos)
      << bench.events()[0];
  if (refused) {
    EXPECT_EQ(decision.end, end_kind::limit_per_address);
    EXPECT_TRUE(bench.closed().empty());
  } else {
    ASSERT_EQ(bench.closed().size(), 1u);
    EXPECT_EQ(bench.closed()[0].c, holders[test.evicted]);
    EXPECT_EQ(bench.closed()[0].end, end_kind::evicted);
    EXPECT_TRUE(holders[test.evicted]->ticket_passed);  // its place went to the newcomer
    // The newcomer holds the place: the address is still at its limit, not past it.
    admission_ticket next;
    EXPECT_EQ(bench.admit().admit(crowd, &next), admit_verdict::over_address);
  }
  EXPECT_TRUE(other.socket);
  EXPECT_EQ(bench.admit().open(), held + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Idle, AdmissionPolicyAtTheAddressLimit,
    ::testing::Values(
        address_limit_case{
            "all_idle", {0, 0, 0}, {phase::request, phase::request, phase::request}, 0},
        address_limit_case{"oldest_has_its_request",
                           {REQUEST_PING, 0, 0},
                           {phase::request, phase::request, phase::request},
                           1},
        address_limit_case{"only_the_youngest_idle",
                           {REQUEST_DOWNLOAD, REQUEST_PING, 0},
                           {phase::request, phase::request, phase::request},
                           2},
        address_limit_case{"lingering_after_a_reply",
                           {REQUEST_PING, REQUEST_PING},
                           {phase::request, phase::ping_linger},
                           1},
        address_limit_case{
            "none_idle", {REQUEST_PING, REQUEST_DOWNLOAD}, {phase::request, phase::request}, -1}),
    [](const auto &p) { return p.param.name; });

// A stream's request, with the places the streams may hold all taken and no quiet
// stream to give one: refused before it begins, through the worker's close; a probe's
// request is answered in the place it has.
TEST(AdmissionPolicy, RefusesAStreamsRequestWhenTheStreamsHoldEveryPlaceTheyMay) {
  policy_bench bench(8, 0);
  for (int i = 0; i < 8 && bench.admit().try_start_stream(); ++i) {
  }
  ASSERT_FALSE(bench.admit().try_start_stream());
  const time_ns now = START + NS_PER_S;
  connection &probe = bench.hold(v4("192.0.2.30"), START, REQUEST_PING);
  connection &stream = bench.hold(v4("192.0.2.31"), START, REQUEST_DOWNLOAD);

  EXPECT_TRUE(bench.policy().on_request_waiting(probe, now));
  EXPECT_FALSE(probe.holds_stream_place);
  EXPECT_TRUE(bench.closed().empty());

  EXPECT_FALSE(bench.policy().on_request_waiting(stream, now));
  ASSERT_EQ(bench.closed().size(), 1u);
  EXPECT_EQ(bench.closed()[0].c, &stream);
  EXPECT_EQ(bench.closed()[0].end, end_kind::limit_total);
  EXPECT_EQ(bench.counts().refused_total.load(), 1u);
  EXPECT_TRUE(probe.socket);
}

// With a place among the streams left, a stream's request takes it.
TEST(AdmissionPolicy, CountsAStreamsRequestAmongTheStreamsWhileAPlaceIsLeft) {
  policy_bench bench(8, 0);
  ASSERT_TRUE(bench.admit().streams_nearly_full());  // a small limit: every request looked at
  connection &stream = bench.hold(v4("192.0.2.32"), START, REQUEST_UPLOAD);
  EXPECT_TRUE(bench.policy().on_request_waiting(stream, START + NS_PER_S));
  EXPECT_TRUE(stream.holds_stream_place);
  EXPECT_TRUE(bench.closed().empty());
  EXPECT_EQ(bench.counts().refused_total.load(), 0u);
}

}  // namespace
}  // namespace tarvik::server::testing
