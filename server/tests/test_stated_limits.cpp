// The limits that the manual page and the architecture notes state in words, against
// the constants and defaults the server runs with: each phrase that states a limit is
// found in the text, and every phrase of its form there states the same figure.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../options.h"
#include "../stated_limits.h"

namespace tarvik::server::testing {
namespace {

// A document as a reader reads it: roff's minus signs and font changes taken out, its
// lines joined, so that a phrase broken across lines is still found.
std::string plain_text(const std::string &path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  std::string text = std::regex_replace(all.str(), std::regex(R"(\\-)"), "-");
  text = std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
  return std::regex_replace(text, std::regex(R"(\s+)"), " ");
}

std::string number(long long value) { return std::to_string(value); }

const std::string MAN_PAGE = std::string(TARVIK_SOURCE_DIR) + "/man/tarvik-server.8";
const std::string ARCHITECTURE = std::string(TARVIK_SOURCE_DIR) + "/docs/architecture.md";

struct stated_limit {
  std::string file;
  std::string form;      // a regular expression for every phrase that states this limit
  std::string expected;  // the phrase, formatted from the constant
};

// An option's default as the manual page states it: "BEFORE (default N)AFTER", where
// BEFORE and AFTER are plain words (no character that a regular expression reads).
stated_limit man_page_default(const std::string &before, long long value, const std::string &after = "") {
  return {MAN_PAGE, before + R"( \(default \d+\))" + after, before + " (default " + number(value) + ")" + after};
}

std::vector<stated_limit> stated_limits() {
  const limits defaults;
  const program_options program;
  return {
      {MAN_PAGE, R"(\d+ KB in \d+ s)", idle_download_words()},
      {ARCHITECTURE, R"(\d+ KB in \d+ s)", idle_download_words()},
      {MAN_PAGE, R"(stall floor of [\d.]+ kbit/s)", "stall floor of " + stall_floor_words()},
      {MAN_PAGE, R"(\(\d+ bytes a second)", "(" + number(STALL_FLOOR_BYTES_PER_S) + " bytes a second"},
      {MAN_PAGE, R"(kept for up to \d+ s more)", "kept for up to " + seconds_words(LINE_GRACE_MS) + " more"},
      {MAN_PAGE, R"(does not close for \d+ s after its reply)",
       "does not close for " + seconds_words(PROBE_LINGER_MS) + " after its reply"},
      {MAN_PAGE, R"(probe client then has \d+ s to close)",
       "probe client then has " + seconds_words(PROBE_LINGER_MS) + " to close"},
      {MAN_PAGE, R"(Mbit/s, from [\d.]+ to [\d.]+;)", "Mbit/s, from " + rate_cap_range_words() + ";"},
      {MAN_PAGE, R"(The default is \d+\.)", "The default is " + number(DEFAULT_PORT) + "."},
      man_page_default("Open connections in total", defaults.max_connections),
      man_page_default("one client address", defaults.max_per_address),
      man_page_default("one IPv6 /48", defaults.max_per_network),
      man_page_default("upload, in milliseconds", defaults.max_stream_ms),
      man_page_default("request, in milliseconds", defaults.request_timeout_ms),
      man_page_default("this many milliseconds", defaults.stall_timeout_ms, ", logged as"),
      man_page_default("a second at most", program.log_lines_per_second),
      man_page_default("milliseconds", program.stop_grace_ms, " while"),
      {MAN_PAGE, R"(Slots: \d+ connections from one address)",
       "Slots: " + number(defaults.max_per_address) + " connections from one address"},
      {MAN_PAGE, R"(\d+ from one IPv6 /48, out of \d+)",
       number(defaults.max_per_network) + " from one IPv6 /48, out of " + number(defaults.max_connections)},
      {MAN_PAGE, R"(holds its slot for \d+ s at most)",
       "holds its slot for " + seconds_words(defaults.request_timeout_ms) + " at most"},
      {MAN_PAGE, R"(reset after \d+ s)", "reset after " + seconds_words(defaults.stall_timeout_ms)},
      {MAN_PAGE, R"(a stream ends after \d+ s)", "a stream ends after " + seconds_words(defaults.max_stream_ms)},
  };
}

TEST(StatedLimits, EveryPhraseOfALimitStatesItsConstant) {
  for (const stated_limit &limit : stated_limits()) {
    SCOPED_TRACE(limit.file + ": " + limit.expected);
    const std::string text = plain_text(limit.file);
    ASSERT_FALSE(text.empty());
    const std::regex form(limit.form);
    int found = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), form); it != std::sregex_iterator(); ++it) {
      EXPECT_EQ(it->str(), limit.expected);
      ++found;
    }
    EXPECT_GE(found, 1) << "no phrase of the form " << limit.form;
  }
}

// The formats themselves: the figures read as the help and the pages write them.
TEST(StatedLimits, FiguresAreWrittenAsPeopleReadThem) {
  EXPECT_EQ(seconds_words(1000), "1 s");
  EXPECT_EQ(seconds_words(20000), "20 s");
  EXPECT_EQ(kilobytes_words(1000), "1 KB");
  EXPECT_EQ(number_words(0.1), "0.1");
  EXPECT_EQ(number_words(1e7), "10000000");
  EXPECT_EQ(number_words(2.5), "2.5");
}

}  // namespace
}  // namespace tarvik::server::testing
