// One line of the live view: a label, a bar, the percent and a figure, redrawn in
// place with a carriage return as reports come in.
#ifndef TARVIK_CLI_LIVE_LINE_H
#define TARVIK_CLI_LIVE_LINE_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "terminal.h"

namespace tarvik::cli {

class live_line {
 public:
  live_line(std::FILE *stream, terminal_style style);

  void draw(std::string_view label, int percent, std::string_view figure);
  // The last drawing of the line, which then stays on the screen.
  void finish(std::string_view label, int percent, std::string_view figure);
  // Ends a line left half-drawn, so that a message can follow on a line of its own.
  void abandon();

 private:
  std::string bar(int percent) const;
  void write(std::string_view label, int percent, std::string_view figure, bool done);

  std::FILE *stream_;
  terminal_style style_;
  int bar_cells_;
  bool open_ = false;
  std::size_t last_width_ = 0;
};

}  // namespace tarvik::cli

#endif
