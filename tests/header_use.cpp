// A C++ program that uses every declaration of the public header. Linking it proves
// that the header declares the functions with C linkage; the static assertions pin
// each signature.
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "tarvik.h"

// The comparison is exact, with no conversions allowed: a changed parameter, return type or
// noexcept breaks the build.
static_assert(std::is_same_v<tarvik_tick_fn, void (*)(const char *, int, double)>);
static_assert(std::is_same_v<decltype(&tarvik_init), int (*)()>);
static_assert(std::is_same_v<decltype(&tarvik_cleanup), void (*)()>);
static_assert(std::is_same_v<decltype(&tarvik_set_tick), void (*)(tarvik_tick_fn)>);
static_assert(std::is_same_v<decltype(&tarvik_cancel), void (*)()>);
static_assert(std::is_same_v<decltype(&tarvik_ping), double (*)(const char *, int, int)>);
static_assert(std::is_same_v<decltype(&tarvik_download), double (*)(const char *, int, int)>);
static_assert(std::is_same_v<decltype(&tarvik_upload), double (*)(const char *, int, int)>);
static_assert(std::is_same_v<decltype(&tarvik_run_all), int (*)(const char *, int, int)>);
static_assert(std::is_same_v<decltype(&tarvik_result_json), const char *(*)()>);
static_assert(std::is_same_v<decltype(&tarvik_last_error), const char *(*)()>);

// Failures are counted rather than ending the run, so one run shows how many checks fail. The
// order matters, because later checks read the state that earlier calls left.
int main() {
  int failures = 0;
  if (tarvik_init() != 0) ++failures;
  // Only a lambda without captures converts to a plain function pointer.
  tarvik_set_tick([](const char *, int, double) {});
  tarvik_set_tick(nullptr);
  tarvik_cleanup();
  if (std::strcmp(tarvik_result_json(), "{}") != 0) ++failures;
  if (std::strcmp(tarvik_last_error(), "") != 0) ++failures;
  // The host is valid, so the zero duration is what gets refused, and no server has to listen on
  // port 9.
  if (tarvik_download("127.0.0.1", 9, 0) != -1.0) ++failures;
  if (std::strcmp(tarvik_last_error(), "Invalid duration") != 0) ++failures;
  tarvik_cancel();
  // These arguments are valid, so the expected text can only come from the cancel made before the
  // call, which must still be pending when the upload starts.
  if (tarvik_upload("127.0.0.1", 9, 10) != -1.0) ++failures;
  if (std::strcmp(tarvik_last_error(), "Cancelled by user") != 0) ++failures;
  if (failures != 0) std::fprintf(stderr, "%d checks failed\n", failures);
  // Returning the count itself could show success, since POSIX keeps only eight bits of it and 256
  // would become 0.
  return failures == 0 ? 0 : 1;
}
