#include "chart/svg_series.h"

#include "chart/svg_scale.h"

namespace tarvik::cli {

void point_list::add(double x, double y) {
  if (!text_.empty()) text_ += ' ';
  text_ += coord(x) + "," + coord(y);
}

std::string open_series(const series_look &look) {
  return "<g class=\"" + std::string(look.classes) + "\"" + std::string(look.data) +
         " fill=\"none\" stroke=\"" + look.color + "\" stroke-width=\"" + std::string(look.width) +
         "\"" + std::string(look.rest) + ">\n";
}

std::string close_group() { return "</g>\n"; }

std::string svg_polyline(const point_list &points, std::string_view before) {
  return "<polyline" + std::string(before) + " points=\"" + points.text() + "\"/>\n";
}

std::string svg_polygon(const point_list &points, std::string_view rest) {
  return "<polygon points=\"" + points.text() + "\"" + std::string(rest) + "/>\n";
}

std::string svg_dot(double x, double y, const char *color) {
  return "<circle cx=\"" + coord(x) + "\" cy=\"" + coord(y) + "\" r=\"2\" fill=\"" + color +
         "\" stroke=\"none\"/>\n";
}

std::string svg_cross(double x, double y) {
  return "<path d=\"M" + coord(x) + " " + coord(y) + " l8 8 m0 -8 l-8 8\"/>\n";
}

}  // namespace tarvik::cli
