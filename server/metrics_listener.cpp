/*
 * Answers HTTP scrapes with text built at the moment of each request. start() parses the address
 * and gives libmicrohttpd the callback answer() with a pointer to page_; the library's thread then
 * calls answer(), which checks the method, then the path, then runs the page source, and sends
 * each outcome through send_reply(). Because the daemon holds that pointer, stop() has to end it
 * before page_ is destroyed, which the destructor sees to.
 */
#include "metrics_listener.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace tarvik::server {

namespace {

constexpr const char *PAGE_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// The body is copied because callers pass temporaries and locals that are gone before the library
// sends them. Queueing takes its own reference, so the one held here is dropped whether or not
// queueing worked.
MHD_Result send_reply(MHD_Connection *connection, unsigned status, const std::string &body, const char *type,
                      const char *allow = nullptr) {
  MHD_Response *response =
      MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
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

MHD_Result answer(void *self, MHD_Connection *connection, const char *url, const char *method,
                  const char * /*version*/, const char * /*upload_data*/, std::size_t *upload_data_size,
                  void ** /*request_state*/) {
  const std::string_view verb(method);
  if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD) {
    // Answered before any body is read; libmicrohttpd closes the connection after it.
    *upload_data_size = 0;
    return send_reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n", "text/plain", "GET, HEAD");
  }
  // The library passes the path without its query string: /metrics?x=1 is answered, /metrics/ gets
  // the 404.
  if (std::string_view(url) != "/metrics") {
    return send_reply(connection, MHD_HTTP_NOT_FOUND, "the metrics are at /metrics\n", "text/plain");
  }
  std::string page;
  // The caller is a C library, so an exception from the page source must end here; the scraper
  // gets a 500 and the listener goes on.
  try {
    page = static_cast<const metrics_listener::page_source *>(self)->operator()();
  } catch (...) {
    return send_reply(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "no page\n", "text/plain");
  }
  return send_reply(connection, MHD_HTTP_OK, page, PAGE_TYPE);
}

}  // namespace

metrics_listener::metrics_listener(page_source page, metrics_bounds bounds)
    : page_(std::move(page)), bounds_(bounds) {}

metrics_listener::~metrics_listener() { stop(); }

bool metrics_listener::start(const std::string &address, int port, std::string *error) {
  sockaddr_storage where{};
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL;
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
  // The family field lies at the same place in both structs, so v6 can read it whichever branch
  // filled the storage. An IPv6 address is shown as [::1]:9100.
  const std::string shown = (v6->sin6_family == AF_INET6 ? "[" + address + "]" : address) + ":" +
                            std::to_string(port);
  // The options are variadic, so the compiler does not convert their values: the memory limit has
  // to be a size_t, the counts and the time-out unsigned, and MHD_OPTION_END has to close the
  // list.
  daemon_ = MHD_start_daemon(flags, static_cast<std::uint16_t>(port), nullptr, nullptr, &answer, &page_,
                             MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr *>(&where),
                             MHD_OPTION_CONNECTION_LIMIT, bounds_.connections,
                             MHD_OPTION_PER_IP_CONNECTION_LIMIT, bounds_.per_address,
                             MHD_OPTION_CONNECTION_TIMEOUT, bounds_.timeout_s,
                             MHD_OPTION_CONNECTION_MEMORY_LIMIT, bounds_.memory_per_connection,
                             MHD_OPTION_LISTEN_BACKLOG_SIZE, 64u, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    *error = "metrics on " + shown + ": cannot listen (" + std::strerror(errno) + ")";
    return false;
  }
  // Asks which port was bound, since with port 0 the kernel chooses it.
  const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info != nullptr ? info->port : port;
  return true;
}

void metrics_listener::stop() {
  if (daemon_ != nullptr) {
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }
}

}  // namespace tarvik::server
