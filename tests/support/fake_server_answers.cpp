// How the fake server answers each exchange, behaviour by behaviour (see
// fake_server.h for the names).
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "fake_server.h"

namespace tarvik_test {

namespace {

constexpr std::size_t CHUNK_SIZE = 65536;
constexpr std::uint64_t UNLIMITED = std::numeric_limits<std::uint64_t>::max();

}  // namespace

void fake_server::reset_connection(connection &c) {
  // A zero linger time turns close() into a reset.
  const linger abort_on_close{1, 0};
  ::setsockopt(c.fd.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  c.fd.reset();
  c.log.end = "reset by server";
}

void fake_server::answer_ping(connection &c, int ping_index,
                              const std::array<unsigned char, 8> &timestamp) {
  const ping_behaviour behaviour =
      ping_index < script_.ping_good_first ? ping_behaviour::echo : script_.ping;
  // The request's timestamp, bytes 1 to 8 of what the client sent, is the natural reply.
  std::array<unsigned char, 16> reply{};
  std::copy(timestamp.begin(), timestamp.end(), reply.begin());
  std::copy(timestamp.begin(), timestamp.end(), reply.begin() + 8);
  const std::chrono::milliseconds delay =
      script_.ping_delays.empty()
          ? script_.ping_delay
          : script_.ping_delays[static_cast<std::size_t>(ping_index) % script_.ping_delays.size()];
  const auto pause = [&] {
    if (delay.count() > 0) wait_for(-1, 0, std::chrono::steady_clock::now() + delay);
  };
  switch (behaviour) {
    case ping_behaviour::echo:
      pause();
      if (send_all(c, reply.data(), 8)) drain_until_client_leaves(c);
      return;
    case ping_behaviour::split_3_then_5:
      if (script_.ping_split_lead.count() > 0) {
        wait_for(-1, 0, std::chrono::steady_clock::now() + script_.ping_split_lead);
      }
      if (!send_all(c, reply.data(), 3)) return;
      pause();
      if (send_all(c, reply.data() + 3, 5)) drain_until_client_leaves(c);
      return;
    case ping_behaviour::over_long:
      if (send_all(c, reply.data(), reply.size())) drain_until_client_leaves(c);
      return;
    case ping_behaviour::close_early:
      if (send_all(c, reply.data(), 3)) {
        c.fd.reset();
        c.log.end = "closed by server";
      }
      return;
    case ping_behaviour::silent:
      drain_until_client_leaves(c);
      return;
    case ping_behaviour::reset:
      reset_connection(c);
      return;
  }
}

// Sends up to `limit` bytes as fast as the client takes them, and records whatever the
// client sends meanwhile. The log's end reads "limit sent" when all of it went out.
void fake_server::stream(connection &c, std::uint64_t limit) {
  std::array<unsigned char, CHUNK_SIZE> data{};
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
  std::array<unsigned char, 4096> incoming{};
  std::uint64_t sent = 0;
  while (sent < limit) {
    short revents = 0;
    const wait_result waited = wait_for(c.fd.get(), POLLIN | POLLOUT, give_up_at_, &revents);
    if (waited != wait_result::ready) {
      c.log.end = waited == wait_result::stopping ? "stopped" : "gave up";
      return;
    }
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::recv(c.fd.get(), incoming.data(), incoming.size(), 0);
      if (n > 0) record_received(c, incoming.data(), static_cast<std::size_t>(n));
      if (n == 0) {
        c.log.end = "eof";
        return;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        c.log.end = receive_failure(errno);
        return;
      }
    }
    if ((revents & POLLOUT) != 0) {
      const std::size_t size =
          static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), limit - sent));
      const ssize_t n = ::send(c.fd.get(), data.data(), size, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::uint64_t>(n);
        c.log.sent_total += static_cast<std::uint64_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        c.log.end = std::string("send: ") + std::strerror(errno);
        return;
      }
    }
  }
  c.log.end = "limit sent";
}

void fake_server::answer_download(connection &c) {
  const bool good = next_download_index_++ < script_.download_good_first;
  switch (good ? download_behaviour::stream : script_.download) {
    case download_behaviour::stream:
      stream(c, UNLIMITED);
      return;
    case download_behaviour::stream_then_close:
      stream(c, script_.download_bytes);
      if (c.log.end == "limit sent") {
        c.fd.reset();
        c.log.end = "closed by server";
      }
      return;
    case download_behaviour::silent:
      drain_until_client_leaves(c);
      return;
    case download_behaviour::reset_mid_stream:
      stream(c, script_.download_bytes);
      if (c.log.end == "limit sent") reset_connection(c);
      return;
  }
}

void fake_server::answer_upload(connection &c) {
  const bool good = next_upload_index_++ < script_.upload_good_first;
  const upload_behaviour behaviour = good ? upload_behaviour::sink : script_.upload;
  if (behaviour == upload_behaviour::sink) {
    drain_until_client_leaves(c);
    return;
  }
  if (behaviour == upload_behaviour::paced_sink) {
    read_paced(c);
    return;
  }
  if (behaviour == upload_behaviour::stalling_sink) {
    // During a stall the client's buffers fill up and a send times out part-way, so
    // the kernel takes only a first part of the payload.
    drain_until_client_leaves(c, std::chrono::milliseconds(30));
    return;
  }
  // Reads the first `upload_bytes` of the stream, exactly, before misbehaving.
  std::array<unsigned char, CHUNK_SIZE> buffer{};
  std::uint64_t left = script_.upload_bytes;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    if (!read_exact(c, buffer.data(), want)) return;
    left -= want;
  }
  switch (behaviour) {
    case upload_behaviour::sink:
    case upload_behaviour::stalling_sink:
    case upload_behaviour::paced_sink:
      return;
    case upload_behaviour::close_early:
      c.fd.reset();
      c.log.end = "closed by server";
      return;
    case upload_behaviour::reset_early:
      reset_connection(c);
      return;
    case upload_behaviour::stop_reading:
      wait_until_stopped();
      c.log.end = "stopped";
      return;
  }
}

// Reads what `upload_read_rate` allows so far, every 10 ms, like an application behind
// a slow line; with a small receive buffer the client's kernel sees the window that
// such a line keeps open. Every read leaves a receipt.
void fake_server::read_paced(connection &c) {
  constexpr auto TICK = std::chrono::milliseconds(10);
  std::array<unsigned char, CHUNK_SIZE> buffer{};
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t read_so_far = 0;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - start).count();
    const auto allowed =
        static_cast<std::uint64_t>(seconds * static_cast<double>(script_.upload_read_rate));
    std::size_t want = allowed > read_so_far ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                                   allowed - read_so_far, buffer.size()))
                                             : 0;
    // A read of at least one byte every tick, so that a reset or an end of stream is
    // seen even when the allowance is used up.
    if (want == 0) want = 1;
    const ssize_t n = ::recv(c.fd.get(), buffer.data(), want, 0);
    if (n > 0) {
      record_received(c, buffer.data(), static_cast<std::size_t>(n));
      read_so_far += static_cast<std::uint64_t>(n);
      c.log.receipts.push_back({std::chrono::steady_clock::now(), c.log.received_total});
    } else if (n == 0) {
      c.log.end = "eof";
      return;
    } else if (errno != EAGAIN && errno != EINTR) {
      c.log.end = receive_failure(errno);
      return;
    }
    if (wait_for(-1, 0, std::min(give_up_at_, std::chrono::steady_clock::now() + TICK)) ==
            wait_result::stopping ||
        std::chrono::steady_clock::now() >= give_up_at_) {
      c.log.end = "stopped";
      return;
    }
  }
}

void fake_server::wait_until_stopped() { wait_for(-1, 0, give_up_at_); }

}  // namespace tarvik_test
