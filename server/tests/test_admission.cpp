// Connection counting per client address and in total, without sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "address_table.h"
#include "admission.h"
#include "client_address.h"

namespace tarvik::server {
namespace {

// Text addresses become socket addresses that go straight to the key functions, the counting table
// and admission. The tests build on one another: first which addresses share a key, then whether a
// table of such keys counts correctly, then which verdict admission gives once counts reach a
// limit. Each admission object starts empty and carries its counts from one admit to the next, so
// the order of calls within a test decides the verdicts. A place comes back only when the ticket
// filled in by a successful admit is passed to release.
sockaddr_storage v4(const char *text, int port = 1000) {
  sockaddr_storage s{};
  auto &a = reinterpret_cast<sockaddr_in &>(s);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, text, &a.sin_addr);
  return s;
}

sockaddr_storage v6(const char *text, int port = 1000) {
  sockaddr_storage s{};
  auto &a = reinterpret_cast<sockaddr_in6 &>(s);
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET6, text, &a.sin6_addr);
  return s;
}

TEST(ClientAddress, CountsOneClientOnceWhicheverSocketItCameIn) {
  // If the two forms had different keys, one client could hold twice its share of places.
  EXPECT_EQ(make_address_key(v4("192.0.2.7")), make_address_key(v6("::ffff:192.0.2.7")));
  EXPECT_FALSE(make_address_key(v4("192.0.2.7")) == make_address_key(v4("192.0.2.8")));
}

TEST(ClientAddress, CountsIpv6ClientsPerSlash64) {
  // Both begin with the 64 bits 2001:db8:1:2 and differ only below them; the next pair differs in
  // the fourth group, inside the /64.
  EXPECT_EQ(make_address_key(v6("2001:db8:1:2::1")), make_address_key(v6("2001:db8:1:2:ffff::9")));
  EXPECT_FALSE(make_address_key(v6("2001:db8:1:2::1")) == make_address_key(v6("2001:db8:1:3::1")));
}

TEST(ClientAddress, GroupsIpv6ClientsPerSlash48AndLeavesIpv4Alone) {
  address_key a;
  address_key b;
  // The /48 is the first three groups, so 2 and ffff in the fourth do not separate these two.
  ASSERT_TRUE(make_network_key(v6("2001:db8:1:2::1"), &a));
  ASSERT_TRUE(make_network_key(v6("2001:db8:1:ffff::9"), &b));
  EXPECT_EQ(a, b);
  ASSERT_TRUE(make_network_key(v6("2001:db8:2::1"), &b));
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(make_network_key(v4("192.0.2.7"), &a));
  // Every IPv4-mapped address begins with the same 80 zero bits, so a /48 key here would put all
  // IPv4 clients into one network.
  EXPECT_FALSE(make_network_key(v6("::ffff:192.0.2.7"), &a));
}

// One holder of a /48 against the two limits: each of its /64s is under the
// per-address limit, and the /48 as a whole is stopped at its own.
struct network_case {
  const char *name;
  int max_per_network;
  int per_slash64;  // connections from each /64
  int slash64s;     // distinct /64s of the same /48
  int admitted;     // of them
};

void PrintTo(const network_case &c, std::ostream *out) { *out << c.name; }

class NetworkLimit : public ::testing::TestWithParam<network_case> {};

TEST_P(NetworkLimit, CountsEverySlash64OfASlash48Together) {
  const network_case &param = GetParam();
  // The other limits stay out of the way: the total is far above the 400 attempts of the largest
  // case, and 4 per address is exactly what each /64 opens. A network limit of 0 turns that check
  // off.
  admission admit(100000, 4, false, param.max_per_network);
  std::vector<admission_ticket> held;
  int admitted = 0;
  int over_network = 0;
  for (int net = 0; net < param.slash64s; ++net) {
    // The decimal number is read as a hexadecimal group, which still gives a distinct /64 for each
    // value, all within 2001:db8:7::/48.
    const std::string text = "2001:db8:7:" + std::to_string(net) + "::1";
    for (int i = 0; i < param.per_slash64; ++i) {
      admission_ticket ticket;
      const admit_verdict verdict = admit.admit(v6(text.c_str()), &ticket);
      if (verdict == admit_verdict::admitted) {
        ++admitted;
        held.push_back(ticket);
      } else {
        EXPECT_EQ(verdict, admit_verdict::over_network) << text;
        ++over_network;
      }
    }
  }
  EXPECT_EQ(admitted, param.admitted);
  // With 100 /64s of 4 connections and a limit of 256, 400 - 256 = 144 are refused.
  EXPECT_EQ(over_network, param.slash64s * param.per_slash64 - param.admitted);
  // Another /48 and an IPv4 client are not held back by this one.
  admission_ticket other;
  EXPECT_EQ(admit.admit(v6("2001:db8:8::1"), &other), admit_verdict::admitted);
  EXPECT_EQ(admit.admit(v4("192.0.2.1"), &other), admit_verdict::admitted);
  // A place given back in the /48 is a place given again; a refusal took none.
  ASSERT_FALSE(held.empty());
  admit.release(held.back());
  admission_ticket again;
  // The /64 is a new one, so only the network count matters: 256 falls to 255 and this client
  // fills it again. Had refusals been counted, it would be turned away.
  EXPECT_EQ(admit.admit(v6("2001:db8:7:9999::1"), &again), admit_verdict::admitted);
  // One place was released and one retaken, which leaves the two outside clients on top of those
  // admitted.
  EXPECT_EQ(admit.open(), param.admitted + 2);
}

INSTANTIATE_TEST_SUITE_P(Slash48, NetworkLimit,
                         ::testing::Values(network_case{"under_the_limit", 256, 4, 50, 200},
                                           network_case{"stopped_at_the_limit", 256, 4, 100, 256},
                                           network_case{"off", 0, 4, 100, 400}),
                         [](const auto &p) { return p.param.name; });

TEST(ClientAddress, KnowsLoopbackInEveryForm) {
  EXPECT_TRUE(is_loopback(v4("127.0.0.1")));
  EXPECT_TRUE(is_loopback(v4("127.200.0.9")));
  EXPECT_TRUE(is_loopback(v6("::1")));
  EXPECT_TRUE(is_loopback(v6("::ffff:127.0.0.1")));
  EXPECT_FALSE(is_loopback(v4("10.0.0.1")));
  EXPECT_FALSE(is_loopback(v6("2001:db8::1")));
}

TEST(ClientAddress, FormatsForTheLog) {
  EXPECT_EQ(format_address(v4("192.0.2.1", 5000)), "192.0.2.1:5000");
  EXPECT_EQ(format_address(v6("2001:db8::1", 443)), "[2001:db8::1]:443");
  EXPECT_EQ(format_address(v6("::ffff:192.0.2.1", 80)), "192.0.2.1:80");
}

// Lays n out as an IPv4-mapped address, high byte first, so different numbers give different keys.
address_key key_of(std::uint32_t n) {
  address_key key;
  key.bytes[10] = 0xff;
  key.bytes[11] = 0xff;
  key.bytes[12] = static_cast<std::uint8_t>(n >> 24);
  key.bytes[13] = static_cast<std::uint8_t>(n >> 16);
  key.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  key.bytes[15] = static_cast<std::uint8_t>(n);
  return key;
}

TEST(AddressTable, AgreesWithAMapThroughRandomArrivalsAndDepartures) {
  // Many keys in a small table make long probe runs, so removals must move entries
  // back correctly for later lookups to find them.
  address_table table(64);
  std::map<std::uint32_t, int> expected;
  std::mt19937 random(7);
  for (int step = 0; step < 20000; ++step) {
    // 96 possible keys compete for 64 places, so the run also meets a full table.
    const auto n = static_cast<std::uint32_t>(random() % 96);
    if (random() % 2 == 0) {
      // Must be worked out before expected[n] below, which inserts a zero entry for a new key and
      // would make it look present.
      const bool room = expected.count(n) > 0 || expected.size() < 64;
      const bool under = expected[n] < 3;
      EXPECT_EQ(table.try_increment(key_of(n), 3), room && under) << "step " << step;
      if (room && under) {
        ++expected[n];
      }
      // Drops the zero entry left by a refused newcomer, so that the map's size remains the number
      // of keys held.
      if (expected[n] == 0) {
        expected.erase(n);
      }
    } else if (expected.count(n) > 0) {
      table.decrement(key_of(n));
      if (--expected[n] == 0) {
        expected.erase(n);
      }
    }
  }
  for (std::uint32_t n = 0; n < 96; ++n) {
    EXPECT_EQ(table.count(key_of(n)), expected.count(n) ? expected[n] : 0) << "key " << n;
  }
  EXPECT_EQ(table.size(), expected.size());
}

TEST(Admission, RefusesOverTheTotalAndGivesPlacesBack) {
  // A per-address limit of 0 means none, so only the total of 2 can refuse.
  admission admit(2, 0, true);
  admission_ticket a, b, c;
  EXPECT_EQ(admit.admit(v4("192.0.2.1"), &a), admit_verdict::admitted);
  EXPECT_EQ(admit.admit(v4("192.0.2.2"), &b), admit_verdict::admitted);
  EXPECT_EQ(admit.admit(v4("192.0.2.3"), &c), admit_verdict::over_total);
  EXPECT_EQ(admit.open(), 2);
  admit.release(a);
  EXPECT_EQ(admit.admit(v4("192.0.2.3"), &c), admit_verdict::admitted);
}

TEST(Admission, RefusesOverThePerAddressLimitButNotOthers) {
  admission admit(100, 2, true);
  admission_ticket t[4];
  EXPECT_EQ(admit.admit(v4("192.0.2.1", 1), &t[0]), admit_verdict::admitted);
  // The mapped form and another port still count towards the same client.
  EXPECT_EQ(admit.admit(v6("::ffff:192.0.2.1", 2), &t[1]), admit_verdict::admitted);
  EXPECT_EQ(admit.admit(v4("192.0.2.1", 3), &t[2]), admit_verdict::over_address);
  EXPECT_EQ(admit.admit(v4("192.0.2.2", 3), &t[3]), admit_verdict::admitted);
  EXPECT_EQ(admit.open(), 3);  // the refused one holds no place in the total
  admit.release(t[0]);
  EXPECT_EQ(admit.admit(v4("192.0.2.1", 4), &t[2]), admit_verdict::admitted);
}

TEST(Admission, ExemptsLoopbackOnlyWhenAsked) {
  admission exempt(100, 1, true);
  admission counted(100, 1, false);
  admission_ticket t;
  for (int i = 0; i < 5; ++i) {
    // With a limit of 1, five admissions from one address pass only if loopback is left out of the
    // per-address count.
    EXPECT_EQ(exempt.admit(v4("127.0.0.1", i), &t), admit_verdict::admitted);
  }
  EXPECT_EQ(counted.admit(v4("127.0.0.1", 1), &t), admit_verdict::admitted);
  EXPECT_EQ(counted.admit(v6("::ffff:127.0.0.1", 2), &t), admit_verdict::over_address);
}

}  // namespace
}  // namespace tarvik::server
