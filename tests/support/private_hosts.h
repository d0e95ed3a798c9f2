// Runs a piece of a test in a child process that sees its own /etc/hosts, bound over
// the real one inside a private mount namespace. That gives a host name with two
// loopback addresses (::1 first, then 127.0.0.1) without touching the machine's files
// and without any name server.
#ifndef TARVIK_TESTS_SUPPORT_PRIVATE_HOSTS_H
#define TARVIK_TESTS_SUPPORT_PRIVATE_HOSTS_H

#include <chrono>
#include <functional>
#include <string>

namespace tarvik_test {

struct child_outcome {
  bool ran = false;         // false: the namespace could not be made; see `note`
  double result = 0.0;      // what the body returned
  double elapsed_ms = 0.0;  // how long the body took
  std::string last_error;   // tarvik_last_error() after the body
  std::string json;         // tarvik_result_json() after the body
  std::string note;         // what the body wrote into its note, or why nothing ran
};

// The body runs in the child with a note to fill in; it must not use test assertions,
// since those would be recorded in the child. The child is killed after `limit`.
child_outcome run_with_hosts_file(const std::string &hosts,
                                  const std::function<double(std::string *note)> &body,
                                  std::chrono::milliseconds limit);

// The address families that the resolver gives for `host`, in order, as "ipv6 ipv4".
std::string resolved_families(const char *host);

}  // namespace tarvik_test

#endif
