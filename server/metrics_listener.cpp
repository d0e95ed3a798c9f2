#include "metrics_listener.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace tarvik::server {

namespace {

constexpr const char *PAGE_TYPE = "text/plain; version=0.0.4; charset=utf-8";

MHD_Result send_reply(MHD_Connection *connection, unsigned status, const std::string &body,
                      const char *type, const char *allow = nullptr) {
  MHD_Response *response = MHD_create_response_from_buffer(
      body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) {
    return MHD_NO;  // out of memory: the connection is closed
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  if (allow != nullptr) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
  }
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

}  // namespace

struct metrics_listener::callbacks {
  static MHD_Result answer(void *self, MHD_Connection *connection, const char *url,
                           const char *method, const char * /*version*/,
                           const char * /*upload_data*/, std::size_t *upload_data_size,
                           void ** /*request_state*/) {
    auto *listener = static_cast<metrics_listener *>(self);
    const std::string_view verb(method);
    if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD) {
      // Answered before any body is read; libmicrohttpd closes the connection after it.
      *upload_data_size = 0;
      return send_reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n", "text/plain",
                        "GET, HEAD");
    }
    const std::string_view path(url);
    if (path == "/health") {
      // What a load balancer or a service check asks: serving, or on the way out.
      return listener->stopping_.load(std::memory_order_relaxed)
                 ? send_reply(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "stopping\n", "text/plain")
                 : send_reply(connection, MHD_HTTP_OK, "serving\n", "text/plain");
    }
    if (path != "/metrics") {
      return send_reply(connection, MHD_HTTP_NOT_FOUND,
                        "the metrics are at /metrics, the health at /health\n", "text/plain");
    }
    std::string page;
    try {
      page = listener->page_();
    } catch (...) {
      return send_reply(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "no page\n", "text/plain");
    }
    return send_reply(connection, MHD_HTTP_OK, page, PAGE_TYPE);
  }

  static void connection(void *self, MHD_Connection *connection, void ** /*socket_context*/,
                         MHD_ConnectionNotificationCode code) {
    auto *listener = static_cast<metrics_listener *>(self);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      listener->open_.erase(connection);
      return;
    }
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    listener->open_[connection] = {info != nullptr ? info->connect_fd : -1,
                                   clock::now() + listener->bounds_.request_time, false};
  }

  // A reply sent: a connection kept open for the next request gets a new request time.
  static void completed(void *self, MHD_Connection *connection, void ** /*request_state*/,
                        MHD_RequestTerminationCode /*code*/) {
    auto *listener = static_cast<metrics_listener *>(self);
    const auto found = listener->open_.find(connection);
    if (found != listener->open_.end() && !found->second.cut) {
      found->second.due = clock::now() + listener->bounds_.request_time;
    }
  }
};

metrics_listener::metrics_listener(page_source page, metrics_bounds bounds)
    : page_(std::move(page)), bounds_(bounds) {}

metrics_listener::~metrics_listener() { stop(); }

bool metrics_listener::start(const std::string &address, int port, std::string *error) {
  sockaddr_storage where{};
  unsigned flags = MHD_USE_EPOLL;  // polled by the listener's own thread
  auto *v4 = reinterpret_cast<sockaddr_in *>(&where);
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(&where);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    flags |= MHD_USE_IPv6;
  } else {
    *error = "'" + address + "' is not a numeric address";
    return false;
  }
  const std::string shown =
      (v6->sin6_family == AF_INET6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) {
    *error = "metrics on " + shown + ": cannot listen (" + std::strerror(errno) + ")";
    return false;
  }
  daemon_ = MHD_start_daemon(
      flags, static_cast<std::uint16_t>(port), nullptr, nullptr, &callbacks::answer, this,
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr *>(&where), MHD_OPTION_CONNECTION_LIMIT,
      bounds_.connections, MHD_OPTION_PER_IP_CONNECTION_LIMIT, bounds_.per_address,
      MHD_OPTION_CONNECTION_TIMEOUT, bounds_.idle_timeout_s, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      bounds_.memory_per_connection, MHD_OPTION_NOTIFY_CONNECTION, &callbacks::connection, this,
      MHD_OPTION_NOTIFY_COMPLETED, &callbacks::completed, this, MHD_OPTION_LISTEN_BACKLOG_SIZE, 64u,
      MHD_OPTION_END);
  if (daemon_ == nullptr) {
    *error = "metrics on " + shown + ": cannot listen (" + std::strerror(errno) + ")";
    wake_.reset();
    return false;
  }
  const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info != nullptr ? info->port : port;
  thread_ = std::thread([this] { run(); });
  return true;
}

std::chrono::milliseconds metrics_listener::cut_overdue(clock::time_point now,
                                                        std::chrono::milliseconds longest) {
  std::chrono::milliseconds next = longest;
  for (auto &[connection, open] : open_) {
    if (open.cut) {
      continue;
    }
    if (open.due <= now) {
      // The library sees the end of the connection at its next step and closes it.
      open.cut = true;
      if (open.fd >= 0) {
        ::shutdown(open.fd, SHUT_RDWR);
      }
      continue;
    }
    next = std::min(next, std::chrono::ceil<std::chrono::milliseconds>(open.due - now));
  }
  return next;
}

void metrics_listener::run() {
  const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
  const int events = info != nullptr ? info->epoll_fd : -1;
  // Without a step of the library's own due, the loop looks at the clock once a second.
  constexpr std::chrono::milliseconds LONGEST_WAIT{1000};
  while (true) {
    std::chrono::milliseconds wait = cut_overdue(clock::now(), LONGEST_WAIT);
    MHD_UNSIGNED_LONG_LONG due_ms = 0;
    if (MHD_get_timeout(daemon_, &due_ms) == MHD_YES) {
      wait = std::min(
          wait,
          std::chrono::milliseconds(static_cast<std::int64_t>(std::min<MHD_UNSIGNED_LONG_LONG>(
              due_ms, static_cast<MHD_UNSIGNED_LONG_LONG>(LONGEST_WAIT.count())))));
    }
    pollfd watch[2] = {{events, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int ready = ::poll(watch, 2, static_cast<int>(wait.count()));
    if (ready > 0 && watch[1].revents != 0) {
      return;  // stop()
    }
    cut_overdue(clock::now(), LONGEST_WAIT);
    MHD_run(daemon_);
  }
}

void metrics_listener::stop() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
  if (daemon_ != nullptr) {
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }
  wake_.reset();
}

}  // namespace tarvik::server
