#include "data_path.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "payload_buffer.h"

namespace tarvik::server {

namespace {

// Sorts an errno into the outcomes a caller acts on. The error field is filled in for failed
// alone; the other statuses leave it 0.
io_outcome socket_error(int error, std::uint64_t moved) {
  io_outcome out;
  out.bytes = moved;
  if (error == EAGAIN || error == EWOULDBLOCK) {
    out.status = io_status::would_block;
  } else if (error == EPIPE || error == ECONNRESET || error == ENOTCONN) {
    out.status = io_status::peer_gone;
  } else {
    out.status = io_status::failed;
    out.error = error;
  }
  return out;
}

io_outcome spent(std::uint64_t moved) {
  io_outcome out;
  out.status = io_status::budget_spent;
  out.bytes = moved;
  return out;
}

io_outcome ended(std::uint64_t moved) {
  io_outcome out;
  out.status = io_status::end_of_stream;
  out.bytes = moved;
  return out;
}

}  // namespace

// Here offset follows the bytes the socket accepted, so a partial send resumes at the first unsent
// byte.
io_outcome download_send(int socket, std::size_t &offset, std::size_t budget) {
  const auto payload = payload_block();
  std::uint64_t moved = 0;
  while (moved < budget) {
    const std::size_t want = std::min<std::size_t>(payload.size() - offset, budget - moved);
    const ssize_t sent = ::send(socket, payload.data() + offset, want, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      moved += static_cast<std::uint64_t>(sent);
      offset = (offset + static_cast<std::size_t>(sent)) % payload.size();
      continue;
    }
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    return socket_error(sent < 0 ? errno : EPIPE, moved);
  }
  return spent(moved);
}

io_outcome upload_splice(int socket, splice_pipe &pipe, int null_sink, std::size_t budget) {
  std::uint64_t moved = 0;
  while (moved < budget) {
    // The pipe is empty here (everything is passed on below), so EAGAIN can only mean
    // that the socket has nothing to read.
    const std::size_t want = std::min<std::size_t>(pipe.capacity, budget - moved);
    // Asks for no more than the pipe's capacity, and the inner loop empties the pipe before the
    // next read, so a full pipe cannot be mistaken for an idle socket.
    const ssize_t got = ::splice(socket, nullptr, pipe.write_end.get(), nullptr, want,
                                 SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
    if (got == 0) {
      return ended(moved);
    }
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return socket_error(errno, moved);
    }
    // Counted as soon as the bytes leave the socket, so they are reported even if passing them on
    // to the sink fails.
    moved += static_cast<std::uint64_t>(got);
    pipe.filled += static_cast<std::size_t>(got);
    while (pipe.filled > 0) {
      const ssize_t dropped = ::splice(pipe.read_end.get(), nullptr, null_sink, nullptr,
                                       pipe.filled, SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
      if (dropped < 0 && errno == EINTR) {
        continue;
      }
      if (dropped <= 0) {
        io_outcome out;
        out.status = io_status::failed;
        out.error = dropped < 0 ? errno : EIO;
        out.bytes = moved;
        return out;
      }
      pipe.filled -= static_cast<std::size_t>(dropped);
    }
  }
  return spent(moved);
}

// Each recv overwrites scratch from its start. The span must not be empty: a recv of length 0
// returns 0, which would be taken for the end of the stream.
io_outcome upload_recv(int socket, std::span<unsigned char> scratch, std::size_t budget) {
  std::uint64_t moved = 0;
  while (moved < budget) {
    const std::size_t want = std::min<std::size_t>(scratch.size(), budget - moved);
    const ssize_t got = ::recv(socket, scratch.data(), want, MSG_DONTWAIT);
    if (got == 0) {
      return ended(moved);
    }
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return socket_error(errno, moved);
    }
    moved += static_cast<std::uint64_t>(got);
  }
  return spent(moved);
}

}  // namespace tarvik::server
