// The JSON snapshot and the result record behind it: the exact text of a first
// publish, how results add up per server and reset on a change of server, how the
// server text is formed and cut, and what happens to texts that JSON must escape or
// cannot carry.
#include <cstring>
#include <string>

#include "library_fixture.h"

using namespace tarvik_test;

namespace {

// What the library shows before anything has run in this process, read while the
// process starts, before any case of this file.
struct state_at_load {
  std::string json = tarvik_result_json();
  std::string last_error = tarvik_last_error();
  const char *json_pointer = tarvik_result_json();
  const char *last_error_pointer = tarvik_last_error();
};
const state_at_load at_load;

class Snapshot : public library_test {};

TEST_F(Snapshot, BeforeAnyTestIsAnEmptyObjectWithNoMessage) {
  EXPECT_EQ(at_load.json, "{}");
  EXPECT_EQ(at_load.last_error, "");
}

TEST_F(Snapshot, TextPointersStayTheSameForTheLifeOfTheProcess) {
  fake_server &server = serve();
  ASSERT_GE(tarvik_ping(server.host(), server.port(), 2), 0.0);
  tarvik_download("", server.port(), 10);
  EXPECT_EQ(tarvik_result_json(), at_load.json_pointer);
  EXPECT_EQ(tarvik_last_error(), at_load.last_error_pointer);
}

class FirstPublish : public library_test, public ::testing::WithParamInterface<address_family> {};

// A server that closes the probe connection after 3 bytes fails the probe at once and
// leaves the snapshot exactly as the test's first publish wrote it.
TEST_P(FirstPublish, IsTheFreshRecordOfTheNewServerInPhasePing) {
  server_script script;
  script.ping = ping_behaviour::close_early;
  fake_server &server = serve(script, GetParam());

  EXPECT_EQ(tarvik_ping(server.host(), server.port(), 1), -1.0);
  EXPECT_STREQ(tarvik_last_error(), "Ping timeout");
  // An IPv6 literal stands in the server text without brackets.
  const std::string expected = std::string(R"({"server":")") + server.host() + ":" +
                               std::to_string(server.port()) +
                               R"(","ping_ms":0.0,"jitter_ms":0.0,"download_mbps":0.0,)"
                               R"("upload_mbps":0.0,"duration_ms":0,"phase":"ping"})";
  EXPECT_EQ(tarvik_result_json(), expected);
}

INSTANTIATE_TEST_SUITE_P(Loopback, FirstPublish,
                         ::testing::Values(address_family::ipv4, address_family::ipv6),
                         [](const auto &case_info) {
                           return case_info.param == address_family::ipv4 ? "ipv4" : "ipv6";
                         });

TEST_F(Snapshot, CompletedPingWritesItsResultsInKeyOrderAndTypes) {
  fake_server &server = serve();
  const double mean = tarvik_ping(server.host(), server.port(), 3);
  ASSERT_GE(mean, 0.0) << tarvik_last_error();

  const snapshot now = current_snapshot();
  ASSERT_TRUE(now.valid) << tarvik_result_json();
  EXPECT_EQ(now.keys, snapshot_keys());
  EXPECT_TRUE(now.reals_are_reals) << tarvik_result_json();
  EXPECT_EQ(now.server, server_text(server));
  // The writer's shortest form reads back to the very same double.
  EXPECT_EQ(now.ping_ms, mean);
  EXPECT_GE(now.jitter_ms, 0.0);
  EXPECT_EQ(now.download_mbps, 0.0);
  EXPECT_EQ(now.upload_mbps, 0.0);
  EXPECT_EQ(now.duration_ms, 0);
  EXPECT_EQ(now.phase, "complete");
  const std::string text = tarvik_result_json();
  EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos) << "the snapshot is compact";
}

TEST_F(Snapshot, ResultsAddUpForOneServerAndResetOnAnother) {
  fake_server &first = serve();
  const double mbps = tarvik_download(first.host(), first.port(), 300);
  ASSERT_GE(mbps, 0.0) << tarvik_last_error();
  const double mean = tarvik_ping(first.host(), first.port(), 2);
  ASSERT_GE(mean, 0.0) << tarvik_last_error();

  snapshot now = current_snapshot();
  EXPECT_EQ(now.server, server_text(first));
  EXPECT_EQ(now.download_mbps, mbps);
  EXPECT_EQ(now.duration_ms, 300) << "a latency test leaves the stored length alone";
  EXPECT_EQ(now.ping_ms, mean);
  EXPECT_EQ(now.phase, "complete");

  // The same host on another port is another server: the record starts afresh.
  fake_server &second = serve();
  const double other_mean = tarvik_ping(second.host(), second.port(), 1);
  ASSERT_GE(other_mean, 0.0) << tarvik_last_error();
  now = current_snapshot();
  EXPECT_EQ(now.server, server_text(second));
  EXPECT_EQ(now.ping_ms, other_mean);
  EXPECT_EQ(now.jitter_ms, 0.0);
  EXPECT_EQ(now.download_mbps, 0.0);
  EXPECT_EQ(now.upload_mbps, 0.0);
  EXPECT_EQ(now.duration_ms, 0);
}

TEST_F(Snapshot, HostNameAndItsAddressAreTwoServers) {
  fake_server &server = serve();
  ASSERT_GE(tarvik_download(server.host(), server.port(), 100), 0.0) << tarvik_last_error();
  ASSERT_GT(current_snapshot().duration_ms, 0);

  const double mean = tarvik_ping("localhost", server.port(), 1);
  ASSERT_GE(mean, 0.0) << tarvik_last_error();
  const snapshot now = current_snapshot();
  EXPECT_EQ(now.server, "localhost:" + std::to_string(server.port()));
  EXPECT_EQ(now.download_mbps, 0.0);
  EXPECT_EQ(now.duration_ms, 0);
  EXPECT_EQ(now.ping_ms, mean);
}

TEST_F(Snapshot, LengthIsStoredWhenTheTestSelectsItsServerEvenIfItFails) {
  int port = 0;
  const unique_fd refusing = bind_refusing_port(address_family::ipv4, &port);

  EXPECT_EQ(tarvik_download("127.0.0.1", port, 700), -1.0);
  snapshot now = current_snapshot();
  EXPECT_EQ(now.duration_ms, 700);
  EXPECT_EQ(now.phase, "download") << "a failed connection leaves the test's own phase";

  EXPECT_EQ(tarvik_ping("127.0.0.1", port, 1), -1.0);
  now = current_snapshot();
  EXPECT_EQ(now.duration_ms, 700) << "the latency test passes no length";
  EXPECT_EQ(now.phase, "ping");

  EXPECT_EQ(tarvik_upload("127.0.0.1", port, 250), -1.0);
  now = current_snapshot();
  EXPECT_EQ(now.duration_ms, 250);
  EXPECT_EQ(now.phase, "upload");
}

// inet_aton reads leading zeros as an octal prefix, so a numeric host of any length
// can still mean 127.0.0.1 ("0...0177.0.0.1"; "177.0.1" is the three-part form).
std::string long_loopback_host(const std::string &tail) { return std::string(250, '0') + tail; }

TEST_F(Snapshot, LongHostIsCutTo255CharactersAndHostsSharingThemAreOneServer) {
  fake_server &server = serve();
  const std::string host = long_loopback_host("177.0.0.1");
  const std::string same_prefix = long_loopback_host("177.0.1");
  ASSERT_EQ(host.substr(0, 255), same_prefix.substr(0, 255));
  ASSERT_NE(host, same_prefix);

  const double mean = tarvik_ping(host.c_str(), server.port(), 1);
  ASSERT_GE(mean, 0.0) << tarvik_last_error();
  snapshot now = current_snapshot();
  EXPECT_EQ(now.server, host.substr(0, 255)) << "the port does not fit any more";

  const double mbps = tarvik_download(same_prefix.c_str(), server.port(), 100);
  ASSERT_GE(mbps, 0.0) << tarvik_last_error();
  now = current_snapshot();
  EXPECT_EQ(now.ping_ms, mean) << "the cut texts are equal, so the record was kept";
  EXPECT_EQ(now.download_mbps, mbps);
}

// A single label longer than 63 characters is refused by the resolver itself, so these
// hosts fail with "DNS resolution failed" without asking any name server.
std::string unresolvable_host(const std::string &head) { return head + std::string(300, 'a'); }

TEST_F(Snapshot, HostThatIsNotUtf8MakesEveryPublishWriteAnEmptyObject) {
  const std::string host = unresolvable_host("\xff\xfe");
  EXPECT_EQ(tarvik_ping(host.c_str(), 9000, 1), -1.0);
  EXPECT_STREQ(tarvik_last_error(), "DNS resolution failed");
  EXPECT_STREQ(tarvik_result_json(), "{}");
  EXPECT_EQ(tarvik_download(host.c_str(), 9000, 50), -1.0);
  EXPECT_STREQ(tarvik_result_json(), "{}");

  // A valid server text is written normally again.
  fake_server &server = serve();
  ASSERT_GE(tarvik_ping(server.host(), server.port(), 1), 0.0) << tarvik_last_error();
  EXPECT_EQ(current_snapshot().server, server_text(server));
}

TEST_F(Snapshot, ServerTextIsEscapedAsJsonRequires) {
  const std::string host = unresolvable_host("q\"b\\/\x1f");
  EXPECT_EQ(tarvik_ping(host.c_str(), 9000, 1), -1.0);
  const std::string text = tarvik_result_json();
  // Quotation mark and backslash escaped, "/" left as it is, the control character as
  // a \u sequence (either case of hex digits is JSON).
  const bool upper = text.find(R"("server":"q\"b\\/\u001F)") != std::string::npos;
  const bool lower = text.find(R"("server":"q\"b\\/\u001f)") != std::string::npos;
  EXPECT_TRUE(upper || lower) << text;
  const snapshot now = parse_snapshot(text);
  ASSERT_TRUE(now.valid) << text;
  EXPECT_EQ(now.server, host.substr(0, 255));
  EXPECT_EQ(now.phase, "ping");
}

// 255 characters that JSON writes as six-character sequences make a snapshot of more
// than 1,600 characters; the library's buffer holds it whole.
TEST_F(Snapshot, LongestEscapedServerTextGivesCompleteValidJson) {
  const std::string host(255, '\x01');
  EXPECT_EQ(tarvik_ping(host.c_str(), 9000, 1), -1.0);
  EXPECT_STREQ(tarvik_last_error(), "DNS resolution failed");
  const std::string text = tarvik_result_json();
  EXPECT_GT(text.size(), 255u * 6);
  const snapshot now = parse_snapshot(text);
  ASSERT_TRUE(now.valid) << "cut after " << text.size() << " characters: ..."
                         << text.substr(text.size() > 40 ? text.size() - 40 : 0);
  EXPECT_EQ(now.keys, snapshot_keys());
  EXPECT_EQ(now.server, host);
  EXPECT_EQ(now.phase, "ping");
}

TEST_F(Snapshot, InitAndCleanupLeaveSnapshotRecordAndCallbackAlone) {
  fake_server &server = serve();
  record_ticks();
  ASSERT_GE(tarvik_ping(server.host(), server.port(), 2), 0.0);
  const std::string before = tarvik_result_json();

  EXPECT_EQ(tarvik_init(), 0);
  tarvik_cleanup();
  EXPECT_EQ(tarvik_result_json(), before);

  // The callback is still registered and the library still works.
  ASSERT_GE(tarvik_ping(server.host(), server.port(), 1), 0.0) << tarvik_last_error();
  EXPECT_EQ(recorded_ticks().size(), 3u);
}

}  // namespace
