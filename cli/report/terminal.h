// What the standard output can show: a terminal gets a live view, colours when the
// user allows them, and block characters when the locale is UTF-8.
#ifndef TARVIK_CLI_REPORT_TERMINAL_H
#define TARVIK_CLI_REPORT_TERMINAL_H

#include <cstdio>
#include <string>
#include <string_view>

namespace tarvik::cli {

struct terminal_style {
  bool live = false;   // a terminal: lines are redrawn in place
  bool color = false;  // escape codes allowed: a terminal, NO_COLOR unset, TERM not "dumb"
  bool utf8 = false;   // the locale's characters are UTF-8
  int columns = 80;

  // Text wrapped in an SGR escape sequence (code "1" bold, "36" cyan, ...), or the text
  // as it is when colours are off.
  std::string paint(std::string_view text, const char *code) const;
};

terminal_style detect_terminal(std::FILE *stream);

}  // namespace tarvik::cli

#endif
