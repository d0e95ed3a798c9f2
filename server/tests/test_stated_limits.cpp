// The limits that the manual page and the architecture notes state in words, against
// the constants and defaults the server runs with: each phrase that states a limit is
// found in the text, and every phrase of its form there states the same figure.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../options.h"
#include "../stated_limits.h"

namespace tarvik::server::testing {
namespace {

// A document as a reader reads it: roff's minus signs and font changes taken out, its
// lines joined, so that a phrase broken across lines is still found.
std::string plain_text_of(const std::string &source) {
  std::string text;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const char c = source[i];
    if (c == '\\' && i + 1 < source.size() && source[i + 1] == '-') {
      text += '-';
      ++i;
    } else if (c == '\\' && i + 2 < source.size() && source[i + 1] == 'f') {
      i += 2;  // a font change: \fB, \fI, \fR, \fP
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      if (text.empty() || text.back() != ' ') text += ' ';
    } else {
      text += c;
    }
  }
  return text;
}

std::string plain_text(const std::string &path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return plain_text_of(all.str());
}

bool is_figure(char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; }

// The length of the phrase of `form` that starts at `at` in `text`, or 0: each '#' of
// the form stands for a figure ("5", "0.1"), every other character for itself.
std::size_t phrase_at(const std::string &text, std::size_t at, const std::string &form) {
  std::size_t t = at;
  for (const char f : form) {
    if (f != '#') {
      if (t >= text.size() || text[t] != f) return 0;
      ++t;
      continue;
    }
    std::size_t end = t;
    while (end < text.size() && is_figure(text[end])) ++end;
    while (end > t && text[end - 1] == '.') --end;  // a full stop after the figure
    if (end == t || !std::isdigit(static_cast<unsigned char>(text[t]))) return 0;
    t = end;
  }
  return t - at;
}

// Every phrase of `form` in `text`, left to right, none overlapping; a figure that
// starts the form is taken whole (not "4 KB" inside "14 KB").
std::vector<std::string> phrases_of(const std::string &text, const std::string &form) {
  std::vector<std::string> found;
  for (std::size_t at = 0; at < text.size();) {
    const bool inside_figure = form.front() == '#' && at > 0 && is_figure(text[at - 1]);
    const std::size_t length = inside_figure ? 0 : phrase_at(text, at, form);
    if (length > 0) {
      found.push_back(text.substr(at, length));
      at += length;
    } else {
      ++at;
    }
  }
  return found;
}

std::string number(long long value) { return std::to_string(value); }

const std::string MAN_PAGE = std::string(TARVIK_SOURCE_DIR) + "/man/tarvik-server.8";
const std::string ARCHITECTURE = std::string(TARVIK_SOURCE_DIR) + "/docs/architecture.md";

struct stated_limit {
  std::string file;
  std::string form;      // every phrase that states this limit, '#' for its figures
  std::string expected;  // the phrase, formatted from the constant
};

// An option's default as the manual page states it: "BEFORE (default N)AFTER".
stated_limit man_page_default(const std::string &before, long long value,
                              const std::string &after = "") {
  return {MAN_PAGE, before + " (default #)" + after,
          before + " (default " + number(value) + ")" + after};
}

std::vector<stated_limit> stated_limits() {
  const limits defaults;
  const program_options program;
  return {
      {MAN_PAGE, "# KB in # s", idle_download_words()},
      {ARCHITECTURE, "# KB in # s", idle_download_words()},
      {MAN_PAGE, "stall floor of # kbit/s", "stall floor of " + stall_floor_words()},
      {MAN_PAGE, "(# bytes a second", "(" + number(STALL_FLOOR_BYTES_PER_S) + " bytes a second"},
      {MAN_PAGE, "kept for up to # s more",
       "kept for up to " + seconds_words(LINE_GRACE_MS) + " more"},
      {MAN_PAGE, "does not close for # s after its reply",
       "does not close for " + seconds_words(PROBE_LINGER_MS) + " after its reply"},
      {MAN_PAGE, "probe client then has # s to close",
       "probe client then has " + seconds_words(PROBE_LINGER_MS) + " to close"},
      {MAN_PAGE, "Mbit/s, from # to #;", "Mbit/s, from " + rate_cap_range_words() + ";"},
      {MAN_PAGE, "The default is #.", "The default is " + number(DEFAULT_PORT) + "."},
      man_page_default("Open connections in total", defaults.max_connections),
      man_page_default("one client address", defaults.max_per_address),
      man_page_default("one IPv6 /48", defaults.max_per_network),
      man_page_default("upload, in milliseconds", defaults.max_stream_ms),
      man_page_default("request, in milliseconds", defaults.request_timeout_ms),
      man_page_default("this many milliseconds", defaults.stall_timeout_ms, ", logged as"),
      man_page_default("a second at most", program.log_lines_per_second),
      man_page_default("milliseconds", program.stop_grace_ms, " while"),
      {MAN_PAGE, "Slots: # connections from one address",
       "Slots: " + number(defaults.max_per_address) + " connections from one address"},
      {MAN_PAGE, "# from one IPv6 /48, out of #",
       number(defaults.max_per_network) + " from one IPv6 /48, out of " +
           number(defaults.max_connections)},
      {MAN_PAGE, "holds its slot for # s at most",
       "holds its slot for " + seconds_words(defaults.request_timeout_ms) + " at most"},
      {MAN_PAGE, "reset after # s", "reset after " + seconds_words(defaults.stall_timeout_ms)},
      {MAN_PAGE, "a stream ends after # s",
       "a stream ends after " + seconds_words(defaults.max_stream_ms)},
  };
}

TEST(StatedLimits, EveryPhraseOfALimitStatesItsConstant) {
  for (const stated_limit &limit : stated_limits()) {
    SCOPED_TRACE(limit.file + ": " + limit.expected);
    const std::string text = plain_text(limit.file);
    ASSERT_FALSE(text.empty());
    const std::vector<std::string> found = phrases_of(text, limit.form);
    for (const std::string &phrase : found) {
      EXPECT_EQ(phrase, limit.expected);
    }
    EXPECT_FALSE(found.empty()) << "no phrase of the form " << limit.form;
  }
}

// The finder takes each figure whole, so that a wrong one cannot hide inside a right one.
TEST(StatedLimits, PhrasesAreFoundWithTheirWholeFigures) {
  const std::string text =
      "less than 14 KB in 2 s, or 4 KB in 20 s. The default is 9000. From 0.1 to 10.";
  EXPECT_EQ(phrases_of(text, "# KB in # s"),
            (std::vector<std::string>{"14 KB in 2 s", "4 KB in 20 s"}));
  EXPECT_EQ(phrases_of(text, "The default is #."),
            std::vector<std::string>{"The default is 9000."});
  EXPECT_EQ(phrases_of(text, "From # to #."), std::vector<std::string>{"From 0.1 to 10."});
  EXPECT_TRUE(phrases_of(text, "# MB in # s").empty());
  EXPECT_EQ(plain_text_of("a \\-\\-stall\\-timeout\\-ms\n\\fBstalled\\fR  here"),
            "a --stall-timeout-ms stalled here");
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
