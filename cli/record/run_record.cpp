#include "record/run_record.h"

#include <algorithm>

namespace tarvik::cli {

const char *test_name(test_kind kind) {
  switch (kind) {
    case test_kind::ping:
      return "ping";
    case test_kind::download:
      return "download";
    case test_kind::upload:
      return "upload";
  }
  return "?";
}

std::optional<test_kind> test_from_name(std::string_view name) {
  for (test_kind kind : ALL_TESTS) {
    if (name == test_name(kind)) return kind;
  }
  return std::nullopt;
}

bool is_throughput(test_kind kind) { return kind != test_kind::ping; }

bool session_info::selected(test_kind kind) const {
  return std::find(tests.begin(), tests.end(), kind) != tests.end();
}

std::string host_port_label(const std::string &host, int port, ipv6_form form) {
  if (form == ipv6_form::bracketed && host.find(':') != std::string::npos) {
    return "[" + host + "]:" + std::to_string(port);
  }
  return host + ":" + std::to_string(port);
}

std::string session_info::server_label() const { return host_port_label(host, port); }

std::string session_info::address_label() const { return host_port_label(test_host(), port); }

std::string session_info::server_member() const {
  return host_port_label(host, port, ipv6_form::as_named);
}

}  // namespace tarvik::cli
