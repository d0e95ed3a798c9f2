// The legend beside a plot: its group, and an entry of a key line, a bold title and a
// value under it.
#ifndef TARVIK_CLI_CHART_SVG_LEGEND_H
#define TARVIK_CLI_CHART_SVG_LEGEND_H

#include <string>
#include <string_view>

namespace tarvik::cli {

// The legend's group, opened (close it with close_group()).
std::string open_legend();

// The short line before an entry's title: none without a colour.
struct legend_key {
  const char *color = nullptr;
  std::string_view width = "3";
  bool dashed = false;
};

// An entry at x, y: the key, the title in bold and, when there is one, the value under
// it; texts are escaped here.
std::string legend_entry(double x, double y, const legend_key &key, std::string_view title,
                         std::string_view value);

// A line of the legend in bold without a key, at x; the text as given.
std::string legend_heading(double x, double y, std::string_view text);

}  // namespace tarvik::cli

#endif
