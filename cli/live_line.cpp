#include "live_line.h"

#include <algorithm>

#include "output_sink.h"

namespace tarvik::cli {
namespace {

constexpr int LABEL_WIDTH = 10;
constexpr int FIGURE_WIDTH = 16;
constexpr int MIN_BAR_CELLS = 10;
constexpr int MAX_BAR_CELLS = 30;

// Eighths of a cell, for a bar that grows smoothly on a UTF-8 terminal.
constexpr const char *PARTIAL_BLOCKS[] = {"", "▏", "▎", "▍", "▌", "▋", "▊", "▉"};

std::string padded(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

}  // namespace

live_line::live_line(std::FILE *stream, terminal_style style) : stream_(stream), style_(style) {
  // Room for two spaces, the label, the percent, the figure and the gaps between them.
  int fixed = 2 + LABEL_WIDTH + 1 + 2 + 5 + 2 + FIGURE_WIDTH;
  bar_cells_ = std::clamp(style_.columns - fixed - 1, MIN_BAR_CELLS, MAX_BAR_CELLS);
}

std::string live_line::bar(int percent) const {
  int eighths = std::clamp(percent, 0, 100) * bar_cells_ * 8 / 100;
  int full = eighths / 8;
  int rest = eighths % 8;
  std::string done;
  std::string todo;
  if (style_.utf8) {
    for (int i = 0; i < full; ++i) done += "█";
    done += PARTIAL_BLOCKS[rest];
    int empty = bar_cells_ - full - (rest > 0 ? 1 : 0);
    for (int i = 0; i < empty; ++i) todo += style_.color ? "━" : "░";
    if (style_.color) return style_.paint(done, "36") + style_.paint(todo, "2");
    return done + todo;
  }
  done.assign(static_cast<std::size_t>(full), '#');
  todo.assign(static_cast<std::size_t>(bar_cells_ - full), '-');
  return "[" + style_.paint(done, "36") + todo + "]";
}

void live_line::write(std::string_view label, int percent, std::string_view figure, bool done) {
  char percent_text[8];
  std::snprintf(percent_text, sizeof percent_text, "%3d%%", std::clamp(percent, 0, 100));
  std::string figure_text = padded(figure, FIGURE_WIDTH);
  std::string line = "  " + style_.paint(padded(label, LABEL_WIDTH), "1") + " " + bar(percent) +
                     "  " + percent_text + "  " +
                     (done ? style_.paint(figure_text, "1;32") : figure_text);
  // Bars and escape codes have no fixed byte length, so the width on screen is counted
  // from the parts: label, bar, brackets of the plain bar, percent, figure and gaps.
  std::size_t width = 2 + LABEL_WIDTH + 1 + static_cast<std::size_t>(bar_cells_) +
                      (style_.utf8 ? 0 : 2) + 2 + 4 + 2 + figure_text.size();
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
  }
  flush_output(stream_);
}

void live_line::draw(std::string_view label, int percent, std::string_view figure) {
  write(label, percent, figure, false);
}

void live_line::finish(std::string_view label, int percent, std::string_view figure) {
  write(label, percent, figure, true);
}

void live_line::abandon() {
  if (!open_) return;
  std::fputs("\n", stream_);
  flush_output(stream_);
  open_ = false;
  last_width_ = 0;
}

}  // namespace tarvik::cli
