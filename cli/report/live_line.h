// One line of the live view: a label, a bar, the percent and a figure, redrawn in
// place with a carriage return as reports come in. The line never reaches the last
// column of the terminal, so that it never wraps: on a narrow terminal the label gets
// shorter, then the bar goes, then the percent; a figure is cut only between words, so
// that its unit stays whole.
#ifndef TARVIK_CLI_REPORT_LIVE_LINE_H
#define TARVIK_CLI_REPORT_LIVE_LINE_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "report/terminal.h"

namespace tarvik::cli {

// The narrowest terminal the live line is laid out for; narrower ones get it cut.
inline constexpr int NARROWEST_TERMINAL = 20;

struct live_label {
  std::string_view full;   // "Download"
  std::string_view brief;  // "Down", for narrow terminals
};

class live_line {
 public:
  live_line(std::FILE *stream, terminal_style style);

  void draw(live_label label, int percent, std::string_view figure);
  // The last drawing of the line, which then stays on the screen.
  void finish(live_label label, int percent, std::string_view figure);
  // A line of text above the live line, which is drawn again after it.
  void print_above(std::string_view text);
  // Ends a line left half-drawn, so that a message can follow on a line of its own.
  void abandon();

  // The line as it would be drawn, without escape codes: for the tests of its layout.
  std::string plain(live_label label, int percent, std::string_view figure) const;

 private:
  struct layout {
    int indent = 2;
    std::size_t label_width = 10;
    bool brief = false;
    int bar_cells = 0;  // 0: no bar
  };
  layout choose_layout() const;
  std::string bar(int percent, int cells, bool paint) const;
  std::string compose(live_label label, int percent, std::string_view figure, bool done, bool paint,
                      std::size_t *width) const;
  void write(live_label label, int percent, std::string_view figure, bool done);

  std::FILE *stream_;
  terminal_style style_;
  layout layout_;
  bool open_ = false;
  std::size_t last_width_ = 0;
  // What was drawn last, to draw it again after print_above().
  std::string last_label_;
  std::string last_brief_;
  int last_percent_ = 0;
  std::string last_figure_;
};

}  // namespace tarvik::cli

#endif
