// The command knows the library's failures by the catalogue of tarvik.h: each message,
// formatted as the library formats it, and each text that the real library writes
// against misbehaving servers is recognised as its failure, and nothing else is.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "library_fixture.h"
#include "network/library_failure.h"
#include "tarvik.h"

namespace tarvik::cli {
namespace {

using tarvik_test::address_family;
using tarvik_test::download_behaviour;
using tarvik_test::ping_behaviour;
using tarvik_test::server_script;
using tarvik_test::upload_behaviour;

// The library's last-error buffer: formatted messages are cut to 255 characters.
constexpr std::size_t LAST_ERROR_SIZE = 256;

template <class... Args>
std::string formatted(const char *format, Args... args) {
  char text[LAST_ERROR_SIZE];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

struct message_case {
  std::string message;
  library_failure failure;
};

TEST(library_failure_of, knows_every_message_of_the_header) {
  const std::string long_host(300, 'h');
  const message_case cases[] = {
      {TARVIK_ERR_INVALID_HOST, library_failure::invalid_host},
      {TARVIK_ERR_INVALID_DURATION, library_failure::invalid_duration},
      {TARVIK_ERR_CANCELLED, library_failure::cancelled},
      {TARVIK_ERR_DNS_FAILED, library_failure::dns_failed},
      {formatted(TARVIK_ERR_CONNECT_FAILED, "127.0.0.1", 9000), library_failure::connect_failed},
      {formatted(TARVIK_ERR_CONNECT_FAILED, "::1", -1), library_failure::connect_failed},
      // Cut at 255 characters: the host takes the port with it.
      {formatted(TARVIK_ERR_CONNECT_FAILED, long_host.c_str(), 9000),
       library_failure::connect_failed},
      {formatted(TARVIK_ERR_CONNECT_TIMEOUT, 3000, "example.net", 9000),
       library_failure::connect_timeout},
      {formatted(TARVIK_ERR_CONNECT_TIMEOUT, 3000, long_host.c_str(), 9000),
       library_failure::connect_timeout},
      {TARVIK_ERR_PING_SEND_FAILED, library_failure::ping_send_failed},
      {TARVIK_ERR_PING_TIMEOUT, library_failure::ping_timeout},
      {TARVIK_ERR_SEND_FAILED, library_failure::send_failed},
      {TARVIK_ERR_RECV_FAILED, library_failure::recv_failed},
      // Not the library's: the command's own texts, none, and near misses.
      {"", library_failure::unknown},
      {"no server answered", library_failure::unknown},
      {"Stopped by SIGTERM", library_failure::unknown},
      {std::string(TARVIK_ERR_PING_TIMEOUT) + " ", library_failure::unknown},
      {std::string(TARVIK_ERR_RECV_FAILED).substr(1), library_failure::unknown},
      {std::string(TARVIK_ERR_CONNECT_FAILED_PREFIX).substr(0, 7), library_failure::unknown},
  };
  for (const message_case &c : cases) {
    EXPECT_EQ(library_failure_of(c.message), c.failure) << '"' << c.message << '"';
  }
  EXPECT_EQ(std::string(formatted(TARVIK_ERR_CONNECT_FAILED, long_host.c_str(), 1)).size(),
            LAST_ERROR_SIZE - 1);
}

// What the real library writes, not what the header says it writes: the two agree
// only because the library's messages are the header's.
class library_texts : public tarvik_test::library_test {};

TEST_F(library_texts, are_recognised_as_their_failure) {
  server_script resetting;
  resetting.ping = ping_behaviour::close_early;
  resetting.download = download_behaviour::reset_mid_stream;
  resetting.download_bytes = 1u << 20;
  resetting.upload = upload_behaviour::reset_early;
  resetting.upload_bytes = 256u << 10;
  tarvik_test::fake_server &server = serve(resetting);
  int refused_port = 0;
  const tarvik_test::unique_fd refusing =
      tarvik_test::bind_refusing_port(address_family::ipv4, &refused_port);
  // A label of more than 63 characters is refused by the resolver itself, without
  // asking any name server.
  const std::string unresolvable = std::string(64, 'a') + ".example";

  EXPECT_EQ(tarvik_ping(nullptr, 9000, 1), -1.0);
  EXPECT_EQ(library_failure_of(tarvik_last_error()), library_failure::invalid_host);
  EXPECT_EQ(tarvik_download("127.0.0.1", 9000, 0), -1.0);
  EXPECT_EQ(library_failure_of(tarvik_last_error()), library_failure::invalid_duration);
  EXPECT_EQ(tarvik_ping(unresolvable.c_str(), 9000, 1), -1.0);
  EXPECT_EQ(library_failure_of(tarvik_last_error()), library_failure::dns_failed);
  EXPECT_EQ(tarvik_ping("127.0.0.1", refused_port, 1), -1.0);
  EXPECT_EQ(library_failure_of(tarvik_last_error()), library_failure::connect_failed)
      << tarvik_last_error();
  EXPECT_EQ(tarvik_ping(server.host(), server.port(), 1), -1.0);
  EXPECT_EQ(library_failure_of(tarvik_last_error()), library_failure::ping_timeout)
      << tarvik_last_error();
  EXPECT_EQ(tarvik_download(server.host(), server.port(), 2000), -1.0);
  EXPECT_EQ(library_failure_of(tarvik_last_error()), library_failure::recv_failed)
      << tarvik_last_error();
  EXPECT_EQ(tarvik_upload(server.host(), server.port(), 2000), -1.0);
  EXPECT_EQ(library_failure_of(tarvik_last_error()), library_failure::send_failed)
      << tarvik_last_error();
  tarvik_cancel();
  EXPECT_EQ(tarvik_ping(server.host(), server.port(), 1), -1.0);
  EXPECT_EQ(library_failure_of(tarvik_last_error()), library_failure::cancelled);
  tarvik_init();
}

TEST_F(library_texts, a_connect_timeout_is_recognised) {
  tarvik_test::fake_server &pending = serve_unreachable();
  EXPECT_EQ(tarvik_ping(pending.host(), pending.port(), 1), -1.0);
  EXPECT_EQ(library_failure_of(tarvik_last_error()), library_failure::connect_timeout)
      << tarvik_last_error();
}

}  // namespace
}  // namespace tarvik::cli
