// The frame of a plot: its axis lines, the ticks and labels along them, the grid
// across, and the titles beside, in the look of svg_style.h. The scales that place a
// value are the chart's own; these take the positions they give.
#ifndef TARVIK_CLI_CHART_SVG_AXES_H
#define TARVIK_CLI_CHART_SVG_AXES_H

#include <string>
#include <string_view>
#include <vector>

namespace tarvik::cli {

// Where a plot's data go, in SVG user units: the axes are its left and bottom edges.
struct plot_area {
  double left, right, top, bottom;
};

// The values of an axis's ticks: from first, step apart, up to last and a slack for
// rounding; at most MAX_TICKS of them.
inline constexpr int MAX_TICKS = 1000;
std::vector<double> tick_values(double first, double last, double step, double slack);

// The bottom and the left edge of the area.
std::string axis_lines(const plot_area &area);
// A tick below the time axis at x, and its label under it.
std::string x_tick(const plot_area &area, double x, std::string_view label);
// A value's label left of the value axis, at the height y.
std::string y_label(const plot_area &area, double y, std::string_view label);
// A value's tick mark left of the value axis.
std::string y_mark(const plot_area &area, double y);
// A line across the area at the height y; rest gives its stroke where its group does not.
std::string grid_line(const plot_area &area, double y, std::string_view rest = {});
// The value axis's title, turned along its left side.
std::string axis_title(const plot_area &area, std::string_view text);
// The plot's title above its top left corner, in bold; the text as given.
std::string panel_title(const plot_area &area, std::string_view text);

}  // namespace tarvik::cli

#endif
