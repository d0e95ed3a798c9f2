// A series of a chart: its group with the line's look, the points of a line or an area,
// a dot at a point and a cross where a value is missing.
#ifndef TARVIK_CLI_CHART_SVG_SERIES_H
#define TARVIK_CLI_CHART_SVG_SERIES_H

#include <string>
#include <string_view>

namespace tarvik::cli {

// The points of a line as SVG writes them: "x,y x,y ...".
class point_list {
 public:
  void add(double x, double y);
  bool empty() const { return text_.empty(); }
  const std::string &text() const { return text_; }
  void clear() { text_.clear(); }

 private:
  std::string text_;
};

// What a series' group says of itself and of its lines.
struct series_look {
  std::string_view classes;    // its class attribute
  std::string_view data;       // its data- attributes, each with its space
  const char *color;           // the stroke
  std::string_view width;      // the stroke's width
  std::string_view rest = {};  // more attributes of the lines (their joins, a dash)
};

// The group of a series, opened: lines without a fill, in its colour.
std::string open_series(const series_look &look);
std::string close_group();

// A line through the points; before: its own attributes, each with its space.
std::string svg_polyline(const point_list &points, std::string_view before = {});
// A closed area through the points; rest: its fill and stroke.
std::string svg_polygon(const point_list &points, std::string_view rest);
// A dot at a point, in colour.
std::string svg_dot(double x, double y, const char *color);
// A cross of 8 by 8 with its top left corner at x, y.
std::string svg_cross(double x, double y);

}  // namespace tarvik::cli

#endif
