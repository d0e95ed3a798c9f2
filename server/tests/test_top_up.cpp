// A download that filled its send buffer comes back for more without waiting for the
// kernel's writable event (which only comes once a third of the buffer is free), and a
// client that stopped reading is left to that event after a few tries. Driven one
// step at a time over a real loopback connection, with the clock passed in.
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "exchange.h"
#include "test_support.h"

namespace tarvik::server::testing {
namespace {

constexpr int SMALL_BUFFER = 64 << 10;

// The server's end of a fresh loopback connection, with small buffers on both ends
// so that they fill at once; the client's end goes to *client.
unique_fd accepted_pair(unique_fd *client) {
  unique_fd server = accepted_loopback_pair(client, SMALL_BUFFER);
  (void)::setsockopt(server.get(), SOL_SOCKET, SO_SNDBUF, &SMALL_BUFFER, sizeof SMALL_BUFFER);
  return server;
}

TEST(DownloadTopUp, FullSocketIsToppedUpWithoutAnEventAndAStalledOneIsLeftToIt) {
  unique_fd client;
  connection c;
  c.socket = accepted_pair(&client);
  ASSERT_TRUE(c.socket);
  exchange_context ctx;
  ctx.use_splice = false;
  ctx.turn_budget = 16 << 20;  // far more than the buffers hold: only a full socket stops it
  ASSERT_TRUE(send_text(client.get(), "D"));
  c.readable = true;
  c.writable = true;
  time_ns now = NS_PER_S;
  step_result step;
  for (int i = 0; i < 3000 && c.state == phase::request;
       ++i) {  // the request byte may take a moment
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    c.readable = true;
    step = advance(c, ctx, now);
  }
  ASSERT_EQ(c.state, phase::download);
  // That step filled the socket: a top-up is planned, not a wait for the event.
  ASSERT_GT(c.bytes, 0u);
  ASSERT_EQ(step.next, next_step::pace);
  ASSERT_FALSE(c.writable);
  ASSERT_GT(c.pace_at, now);

  // The client takes a little, far less than a third of the server's buffer; once
  // that is acknowledged the top-up moves more at its time.
  const int before = unacknowledged(c.socket.get());
  ASSERT_EQ(recv_exact(client.get(), 8 << 10).size(), 8u << 10);
  for (int i = 0; i < 3000 && unacknowledged(c.socket.get()) > before - (4 << 10); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::uint64_t sent = c.bytes;
  now = c.pace_at;
  // Due, it first takes its place among the ready streams, then moves.
  step = advance(c, ctx, now);
  ASSERT_EQ(step.next, next_step::again);
  step = advance(c, ctx, now);
  EXPECT_GT(c.bytes, sent);

  // The client reads no more: each top-up that finds no room waits longer, and after
  // a few the stream waits for the kernel's event.
  int tries = 0;
  while (step.next == next_step::pace && tries < 100) {
    now = c.pace_at;
    step = advance(c, ctx, now);
    if (step.next == next_step::again) {
      step = advance(c, ctx, now);
    }
    ++tries;
  }
  EXPECT_EQ(step.next, next_step::wait);
  EXPECT_LE(tries, 12);
}

}  // namespace
}  // namespace tarvik::server::testing
