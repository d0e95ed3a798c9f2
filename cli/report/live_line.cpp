#include "report/live_line.h"

#include <algorithm>

#include "report/stdout_writes.h"

namespace tarvik::cli {
namespace {

constexpr int FULL_LABEL_WIDTH = 10;
constexpr int BRIEF_LABEL_WIDTH = 5;
constexpr int FIGURE_WIDTH = 16;
constexpr int PERCENT_WIDTH = 4;  // "100%"
constexpr int MIN_BAR_CELLS = 10;
constexpr int MAX_BAR_CELLS = 30;
constexpr int MIN_BRIEF_BAR_CELLS = 5;

// Eighths of a cell, for a bar that grows smoothly on a UTF-8 terminal.
constexpr const char *PARTIAL_BLOCKS[] = {"", "▏", "▎", "▍", "▌", "▋", "▊", "▉"};

std::string padded(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// The words of text that fit in width columns; the first word cut where even it does
// not fit.
std::string whole_words(const std::string &text, std::size_t width) {
  if (text.size() <= width) return text;
  std::size_t space = text.rfind(' ', width);
  if (space == std::string::npos || space == 0) return text.substr(0, width);
  std::string kept = text.substr(0, space);
  while (!kept.empty() && kept.back() == ' ') kept.pop_back();
  return kept;
}

}  // namespace

// The layout is chosen once and kept for the life of the object. choose_layout() reads style_, so
// style_ has to be set before the call.
live_line::live_line(std::FILE *stream, terminal_style style) : stream_(stream), style_(style) {
  layout_ = choose_layout();
}

// Tries the full layout, then the brief one, then the brief one without a bar. With UTF-8 the
// fixed parts of the full layout take 37 columns: a terminal of 80 leaves 79 - 37 = 42 cells,
// capped at 30, and 48 columns are the least that fit it. The brief layout takes 30 and needs 36
// columns. The ASCII brackets add 2 to each of these.
live_line::layout live_line::choose_layout() const {
  // The last column stays free: a terminal that wraps at it would leave a stale line.
  int room = std::max(style_.columns, NARROWEST_TERMINAL) - 1;
  int bracket = style_.utf8 ? 0 : 2;
  // Indent, label, gap, bar, two gaps, percent, gap, figure.
  auto fixed = [&](int indent, int label) {
    return indent + label + 1 + bracket + 2 + PERCENT_WIDTH + 2 + FIGURE_WIDTH;
  };
  layout l;
  if (room - fixed(2, FULL_LABEL_WIDTH) >= MIN_BAR_CELLS) {
    l.bar_cells = std::min(room - fixed(2, FULL_LABEL_WIDTH), MAX_BAR_CELLS);
    return l;
  }
  l.indent = 0;
  l.label_width = BRIEF_LABEL_WIDTH;
  l.brief = true;
  if (room - fixed(0, BRIEF_LABEL_WIDTH) >= MIN_BRIEF_BAR_CELLS) {
    l.bar_cells = room - fixed(0, BRIEF_LABEL_WIDTH);
    return l;
  }
  l.bar_cells = 0;
  return l;
}

// The filled part is counted in eighths of a cell, rounded down. 33 percent of 30 cells is 79
// eighths: 9 full cells, a partial block of 7 eighths and 20 empty cells. Without UTF-8 the
// remainder is dropped, which gives 9 '#' and 21 '-'.
std::string live_line::bar(int percent, int cells, bool paint) const {
  int eighths = std::clamp(percent, 0, 100) * cells * 8 / 100;
  int full = eighths / 8;
  int rest = eighths % 8;
  std::string done;
  std::string todo;
  bool color = paint && style_.color;
  if (style_.utf8) {
    for (int i = 0; i < full; ++i) done += "█";
    done += PARTIAL_BLOCKS[rest];
    int empty = cells - full - (rest > 0 ? 1 : 0);
    for (int i = 0; i < empty; ++i) todo += color ? "━" : "░";
    if (color) return style_.paint(done, "36") + style_.paint(todo, "2");
    return done + todo;
  }
  done.assign(static_cast<std::size_t>(full), '#');
  todo.assign(static_cast<std::size_t>(cells - full), '-');
  return "[" + (color ? style_.paint(done, "36") : done) + todo + "]";
}

std::string live_line::compose(live_label label, int percent, std::string_view figure, bool done,
                               bool paint, std::size_t *width) const {
  std::size_t room = static_cast<std::size_t>(std::max(style_.columns, NARROWEST_TERMINAL) - 1);
  const layout &l = layout_;
  std::string name(l.brief ? label.brief : label.full);
  name = padded(name.substr(0, l.label_width), l.label_width);
  char percent_text[8];
  std::snprintf(percent_text, sizeof percent_text, "%3d%%", std::clamp(percent, 0, 100));
  std::string indent(static_cast<std::size_t>(l.indent), ' ');
  // The width on screen is counted from the parts: bars and escape codes have no fixed
  // byte length.
  std::size_t used = indent.size() + name.size() + 1;
  std::string bar_text;
  if (l.bar_cells > 0) {
    bar_text = bar(percent, l.bar_cells, paint) + "  ";
    used += static_cast<std::size_t>(l.bar_cells) + (style_.utf8 ? 0 : 2) + 2;
  }
  std::string gap = l.bar_cells > 0 ? "  " : " ";
  // Where the figure with its unit does not fit beside the percent, the percent goes:
  // the figure says more, and a unit is never cut ("Mb" for "Mbit/s").
  const bool percent_shown =
      l.bar_cells > 0 || used + PERCENT_WIDTH + gap.size() + figure.size() <= room;
  if (percent_shown) used += PERCENT_WIDTH + gap.size();
  std::string figure_text = padded(figure, l.bar_cells > 0 || !l.brief ? FIGURE_WIDTH : 0);
  // Trailing blanks carry nothing where room is short.
  while (!figure_text.empty() && figure_text.back() == ' ' && used + figure_text.size() > room)
    figure_text.pop_back();
  if (used + figure_text.size() > room)
    figure_text = whole_words(figure_text, room > used ? room - used : 0);
  *width = used + figure_text.size();
  bool color = paint && style_.color;
  std::string shown_name = color ? style_.paint(name, "1") : name;
  std::string shown_figure = color && done ? style_.paint(figure_text, "1;32") : figure_text;
  return indent + shown_name + " " + bar_text + (percent_shown ? percent_text + gap : "") +
         shown_figure;
}

std::string live_line::plain(live_label label, int percent, std::string_view figure) const {
  std::size_t width = 0;
  return compose(label, percent, figure, false, false, &width);
}

void live_line::write(live_label label, int percent, std::string_view figure, bool done) {
  std::size_t width = 0;
  std::string line = compose(label, percent, figure, done, true, &width);
  // Blanks cover the tail of a longer earlier drawing, which the carriage return alone leaves on
  // the screen.
  if (width < last_width_) line.append(last_width_ - width, ' ');
  last_width_ = std::max(width, last_width_);
  std::fputs("\r", stream_);
  std::fputs(line.c_str(), stream_);
  if (done) {
    std::fputs("\n", stream_);
    open_ = false;
    last_width_ = 0;
  } else {
    open_ = true;
    last_label_ = label.full;
    last_brief_ = label.brief;
    last_percent_ = percent;
    last_figure_ = figure;
  }
  flush_output(stream_);
}

void live_line::draw(live_label label, int percent, std::string_view figure) {
  write(label, percent, figure, false);
}

void live_line::finish(live_label label, int percent, std::string_view figure) {
  write(label, percent, figure, true);
}

void live_line::print_above(std::string_view text) {
  bool was_open = open_;
  std::string line(text);
  std::size_t room = static_cast<std::size_t>(std::max(style_.columns, NARROWEST_TERMINAL) - 1);
  if (line.size() > room) line.resize(room);
  if (line.size() < last_width_) line.append(last_width_ - line.size(), ' ');
  std::fputs("\r", stream_);
  std::fputs(line.c_str(), stream_);
  std::fputs("\n", stream_);
  // The newline moved to a fresh row, so the redraw below has nothing to cover.
  open_ = false;
  last_width_ = 0;
  if (was_open) {
    // write() assigns to these members, so the views it is given must point into copies and not
    // into the strings being overwritten.
    std::string label = last_label_;
    std::string brief = last_brief_;
    std::string figure = last_figure_;
    write({label, brief}, last_percent_, figure, false);
  } else {
    flush_output(stream_);
  }
}

void live_line::abandon() {
  // With no open line this does nothing, so callers need not know whether one was drawn.
  if (!open_) return;
  // The line is cleared rather than left half-drawn: what it showed comes again in the
  // summary.
  std::fputs(("\r" + std::string(last_width_, ' ') + "\r").c_str(), stream_);
  flush_output(stream_);
  open_ = false;
  last_width_ = 0;
}

}  // namespace tarvik::cli
