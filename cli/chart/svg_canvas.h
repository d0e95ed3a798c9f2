// The SVG document of a chart: its head and tail, the escaping of text, and the two
// elements every part of a chart draws, lines and texts, each on a line of its own.
// Attributes passed as text are written as given, each with its leading space.
#ifndef TARVIK_CLI_CHART_SVG_CANVAS_H
#define TARVIK_CLI_CHART_SVG_CANVAS_H

#include <string>
#include <string_view>

namespace tarvik::cli {

// Text with the five characters that XML reserves replaced by entities.
std::string xml_escape(std::string_view text);

// The top of every chart: the page, its title, the heading and the subtitle above the
// plot, aligned with its left edge.
struct canvas_head {
  double width;
  double height;
  double left;                       // where the heading and the subtitle start
  std::string_view title;            // the document's title
  std::string_view heading;          // the line in large type
  std::string_view subtitle;         // the line under it
  std::string_view attributes = {};  // more attributes of the svg element
};

// The document up to the subtitle; texts are escaped here.
std::string open_canvas(const canvas_head &head);
// The end of the document.
std::string close_canvas();

// <line x1 y1 x2 y2 .../>: before goes ahead of the coordinates (a class), rest after.
std::string svg_line(double x1, double y1, double x2, double y2, std::string_view rest = {},
                     std::string_view before = {});
// <text x y ...>content</text>, the content as given: escape what the chart did not write.
std::string svg_text(double x, double y, std::string_view rest, std::string_view content);

// Writes an SVG text to path, replacing the file; false with the reason in *error.
bool write_svg_file(const std::string &path, const std::string &svg, std::string *error);

}  // namespace tarvik::cli

#endif
