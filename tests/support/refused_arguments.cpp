#include "refused_arguments.h"

#include <climits>

#include "tarvik.h"

namespace tarvik_test {

const char *call_name(test_call call) {
  switch (call) {
    case test_call::ping:
      return "ping";
    case test_call::download:
      return "download";
    case test_call::upload:
      return "upload";
    case test_call::run_all:
      return "run_all";
  }
  // Reached only by a value that is no enumerator; with no default label, a compiler can warn of a
  // case left out.
  return "?";
}

double call_test(test_call call, const char *host, int port, int amount) {
  switch (call) {
    case test_call::ping:
      return tarvik_ping(host, port, amount);
    case test_call::download:
      return tarvik_download(host, port, amount);
    case test_call::upload:
      return tarvik_upload(host, port, amount);
    case test_call::run_all:
      return tarvik_run_all(host, port, amount);
  }
  // Differs from -1, so that a call that never reached the library cannot pass for a refusal.
  return -3.0;
}

const std::vector<refused_row> &refused_rows() {
  constexpr host_kind null_host = host_kind::null;
  constexpr host_kind empty_host = host_kind::empty;
  constexpr host_kind good_host = host_kind::valid;
  static const std::vector<refused_row> rows = {
      {"ping_null_host", test_call::ping, null_host, 1, "Invalid host"},
      {"ping_empty_host", test_call::ping, empty_host, 1, "Invalid host"},
      {"download_null_host", test_call::download, null_host, 100, "Invalid host"},
      {"download_empty_host", test_call::download, empty_host, 100, "Invalid host"},
      {"download_zero_length", test_call::download, good_host, 0, "Invalid duration"},
      {"download_negative_length", test_call::download, good_host, -5, "Invalid duration"},
      {"download_int_min_length", test_call::download, good_host, INT_MIN, "Invalid duration"},
      {"download_null_host_before_length", test_call::download, null_host, 0, "Invalid host"},
      {"download_null_host_before_int_min_length", test_call::download, null_host, INT_MIN,
       "Invalid host"},
      {"upload_null_host", test_call::upload, null_host, 100, "Invalid host"},
      {"upload_empty_host", test_call::upload, empty_host, 100, "Invalid host"},
      {"upload_zero_length", test_call::upload, good_host, 0, "Invalid duration"},
      {"upload_minus_one_length", test_call::upload, good_host, -1, "Invalid duration"},
      {"upload_negative_length", test_call::upload, good_host, -5, "Invalid duration"},
      {"upload_int_min_length", test_call::upload, good_host, INT_MIN, "Invalid duration"},
      {"upload_null_host_before_length", test_call::upload, null_host, 0, "Invalid host"},
      {"run_all_null_host", test_call::run_all, null_host, 100, "Invalid host"},
      {"run_all_empty_host", test_call::run_all, empty_host, 100, "Invalid host"},
      {"run_all_zero_length", test_call::run_all, good_host, 0, "Invalid duration"},
      {"run_all_negative_length", test_call::run_all, good_host, -5, "Invalid duration"},
      {"run_all_int_min_length", test_call::run_all, good_host, INT_MIN, "Invalid duration"},
      {"run_all_null_host_before_length", test_call::run_all, null_host, 0, "Invalid host"},
  };
  return rows;
}

}  // namespace tarvik_test
