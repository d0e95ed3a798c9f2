#include "chart/svg_axes.h"

#include "chart/svg_canvas.h"
#include "chart/svg_scale.h"
#include "chart/svg_style.h"

namespace tarvik::cli {
namespace {

const std::string AXIS_STROKE = " stroke=\"" + std::string(AXIS_COLOR) + "\"";

}  // namespace

std::vector<double> tick_values(double first, double last, double step, double slack) {
  std::vector<double> values;
  for (double v = first; v <= last + slack && values.size() < MAX_TICKS; v += step)
    values.push_back(v);
  return values;
}

std::string axis_lines(const plot_area &area) {
  return svg_line(area.left, area.bottom, area.right, area.bottom, AXIS_STROKE) +
         svg_line(area.left, area.top, area.left, area.bottom, AXIS_STROKE);
}

std::string x_tick(const plot_area &area, double x, std::string_view label) {
  return svg_line(x, area.bottom, x, area.bottom + 5, AXIS_STROKE) +
         svg_text(x, area.bottom + 20, " text-anchor=\"middle\"", label);
}

std::string y_label(const plot_area &area, double y, std::string_view label) {
  return svg_text(area.left - 9, y + 4, " text-anchor=\"end\"", label);
}

std::string y_mark(const plot_area &area, double y) {
  return svg_line(area.left - 5, y, area.left, y, AXIS_STROKE);
}

std::string grid_line(const plot_area &area, double y, std::string_view rest) {
  return svg_line(area.left, y, area.right, y, rest);
}

std::string axis_title(const plot_area &area, std::string_view text) {
  return "<text transform=\"translate(" + coord(area.left - 55) + " " +
         coord((area.top + area.bottom) / 2) +
         ") rotate(-90)\" text-anchor=\"middle\" font-size=\"13\">" + std::string(text) +
         "</text>\n";
}

std::string panel_title(const plot_area &area, std::string_view text) {
  return svg_text(area.left, area.top - 8, " font-size=\"13\" font-weight=\"bold\"", text);
}

}  // namespace tarvik::cli
