#include "report/table_layout.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "record/text_format.h"

namespace tarvik::cli {
namespace {

constexpr std::size_t GAP = 2;

std::size_t natural_width(const table_column &c) {
  std::size_t width = std::max(visible_width(c.title), visible_width(c.unit));
  for (const std::string &cell : c.cells) width = std::max(width, visible_width(cell));
  return width;
}

std::size_t least_width(const table_column &c) {
  std::size_t header = std::max(visible_width(c.title), visible_width(c.unit));
  return c.cut_to == 0 ? natural_width(c) : std::min(natural_width(c), std::max(c.cut_to, header));
}

}  // namespace

std::string cut_text(const std::string &text, std::size_t width, const char *ellipsis) {
  if (visible_width(text) <= width) return text;
  if (width == 0) return {};
  std::string kept;
  for (std::size_t i = 0; i < text.size() && visible_width(kept) + 1 < width; ++i) {
    kept += text[i];
    // A UTF-8 character goes whole.
    while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80)
      kept += text[++i];
  }
  return kept + ellipsis;
}

namespace {

void append_cell(std::string &line, const std::string &text, std::size_t width, bool right,
                 bool last) {
  std::size_t pad = width - std::min(width, visible_width(text));
  if (right) line.append(pad, ' ');
  line += text;
  if (!right && !last) line.append(pad, ' ');
}

}  // namespace

table_text lay_out_table(std::vector<table_column> columns, std::size_t width,
                         const char *ellipsis) {
  table_text result;
  auto span = [](const std::vector<std::size_t> &widths) {
    return std::accumulate(widths.begin(), widths.end(), std::size_t{0}) +
           GAP * (widths.empty() ? 0 : widths.size() - 1);
  };
  // Leave out columns, the highest rank first, until the rest fit cut to their least.
  for (;;) {
    std::vector<std::size_t> least;
    for (const table_column &c : columns) least.push_back(least_width(c));
    if (span(least) <= width) break;
    auto highest = std::max_element(
        columns.begin(), columns.end(),
        [](const table_column &a, const table_column &b) { return a.drop_rank < b.drop_rank; });
    if (highest == columns.end() || highest->drop_rank == 0) break;
    columns.erase(highest);
    ++result.left_out;
  }
  // Then cut the text columns, the one ranked highest first, as far as needed.
  std::vector<std::size_t> widths;
  for (const table_column &c : columns) widths.push_back(natural_width(c));
  std::vector<std::size_t> order(columns.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return columns[a].drop_rank > columns[b].drop_rank;
  });
  for (std::size_t i : order) {
    std::size_t total = span(widths);
    if (total <= width) break;
    std::size_t least = least_width(columns[i]);
    widths[i] = std::max(least, widths[i] - std::min(widths[i], total - width));
  }
  const bool units = std::any_of(columns.begin(), columns.end(),
                                 [](const table_column &c) { return !c.unit.empty(); });
  const std::size_t rows = columns.empty() ? 0 : columns.front().cells.size();
  auto line = [&](auto text_of) {
    std::string out;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) out.append(GAP, ' ');
      append_cell(out, cut_text(text_of(columns[i]), widths[i], ellipsis), widths[i],
                  columns[i].right, i + 1 == columns.size());
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    result.text += out + "\n";
  };
  line([](const table_column &c) { return c.title; });
  if (units) line([](const table_column &c) { return c.unit; });
  for (std::size_t row = 0; row < rows; ++row)
    line([row](const table_column &c) { return c.cells[row]; });
  return result;
}

std::size_t table_width(std::FILE *stream) {
  if (const char *text = std::getenv("COLUMNS")) {
    std::size_t value = 0;
    const char *end = text + std::strlen(text);
    auto [at, ec] = std::from_chars(text, end, value);
    if (ec == std::errc() && at == end && value > 0 && value <= 10000) return value;
  }
  winsize size{};
  int fd = fileno(stream);
  if (fd >= 0 && isatty(fd) == 1 && ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
    return size.ws_col;
  return 80;
}

}  // namespace tarvik::cli
