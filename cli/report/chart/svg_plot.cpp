#include "report/chart/svg_plot.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "chart/svg_axes.h"
#include "chart/svg_canvas.h"
#include "chart/svg_legend.h"
#include "chart/svg_scale.h"
#include "chart/svg_series.h"
#include "chart/svg_style.h"
#include "figures/stats.h"
#include "figures/throughput_series.h"
#include "record/text_format.h"
#include "report/chart/svg_latency_panel.h"

namespace tarvik::cli {
namespace {

// Canvas and plot area, in SVG user units.
constexpr double WIDTH = 900;
constexpr double HEIGHT = 500;
// With the latency panel under the throughput, on the same time axis.
constexpr double PANEL_TOP = 510;
constexpr double PANEL_BOTTOM = 700;
constexpr double HEIGHT_WITH_PANEL = 760;
constexpr double LEFT = 80;
constexpr double RIGHT = 630;
constexpr double TOP = 80;
constexpr double BOTTOM = 430;
constexpr double LEGEND_X = 660;
constexpr plot_area AREA = {LEFT, RIGHT, TOP, BOTTOM};

// Maps seconds and Mbit/s to canvas units. Both maxima are divisors and must stay above zero.
// y_max stays in Mbit/s even when the labels count in Gbit/s, while y_step is in label units, so
// y_scale has to convert before the two are mixed.
struct axes {
  double x_max = 1.0;
  double x_step = 1.0;
  double y_max = 1.0;  // in Mbit/s
  double y_step = 1.0;
  double y_scale = 1.0;  // Mbit/s per unit of the axis labels
  const char *y_unit = "Mbit/s";

  // The last report can come a little after the planned end, when nothing moves any
  // more; it is drawn at the end of the axis.
  double x(double seconds) const {
    // With x_max 10, a point at 5 s lands at 80 + 550 * 5 / 10 = 355.
    return LEFT + (RIGHT - LEFT) * std::min(seconds, x_max) / x_max;
  }
  // SVG's y grows downwards, so the value is subtracted from the bottom: with y_max 120, 60 Mbit/s
  // lands at 430 - 350 * 60 / 120 = 255.
  double y(double mbps) const { return BOTTOM - (BOTTOM - TOP) * mbps / y_max; }
};

struct series {
  test_kind kind;
  int run;
  std::vector<plot_point> points;
  const char *ended = "";  // "cut_short" or "cancelled" for a test that did not run its length
};

// How a test whose series is drawn ended short of its length, as the machine formats
// say it; "" for one that ran its length.
const char *ended_early(const test_outcome &outcome) {
  if (outcome.cancelled) return "cancelled";
  if (outcome.cut_short) return "cut_short";
  return "";
}

const char *color_of(test_kind kind) {
  return kind == test_kind::download ? DOWNLOAD_COLOR : UPLOAD_COLOR;
}

// Takes the peak over points and results alike, since the dashed result lines have to fit too.
// With a peak of 94 Mbit/s, 94 * 1.08 = 101.52, nice_step gives 20 and y_max rounds up to 120.
axes fit_axes(const session_info &info, const std::vector<series> &all,
              const std::vector<run_result> &runs) {
  axes a;
  double right = info.duration_ms / 1000.0;
  double top = 0.0;
  for (const series &s : all) {
    for (const plot_point &p : s.points) top = std::max(top, p.mbps);
  }
  for (const run_result &run : runs) {
    for (test_kind kind : {test_kind::download, test_kind::upload}) {
      if (run.of(kind).ok) top = std::max(top, run.of(kind).value);
    }
  }
  // Steps are chosen in the label unit so that they are round there: a peak of 12000 gives 12.96
  // units, a step of 5 and a y_max of 15000 Mbit/s.
  if (top >= GIGABIT_AXIS_FROM) {
    a.y_scale = 1000.0;
    a.y_unit = "Gbit/s";
  }
  // The headroom of 8 % keeps the highest point off the top edge. Without any throughput the axis
  // runs from 0 to 1, because nice_step takes a logarithm and needs a range above zero.
  double top_units = top > 0.0 ? top * 1.08 / a.y_scale : 1.0;
  a.y_step = nice_step(top_units, 6);
  // Subtracting 1e-9 keeps a range that is already a whole number of steps from gaining another
  // one through rounding error.
  a.y_max = std::ceil(top_units / a.y_step - 1e-9) * a.y_step * a.y_scale;
  a.x_max = right > 0.0 ? right : 1.0;
  // The step comes from the duration before the axis is rounded up to whole steps: 15 s gives a
  // step of 2 and an axis to 16.
  a.x_step = nice_step(a.x_max, 8);
  a.x_max = std::ceil(a.x_max / a.x_step - 1e-9) * a.x_step;
  return a;
}

void draw_grid(std::string &svg, const axes &a) {
  svg += "<g class=\"grid\" stroke=\"" + std::string(GRID_COLOR) + "\" stroke-width=\"1\">\n";
  for (double v : tick_values(a.y_step, a.y_max / a.y_scale, a.y_step, 1e-9))
    svg += grid_line(AREA, a.y(v * a.y_scale));
  svg += close_group();
}

void draw_axes(std::string &svg, const axes &a) {
  svg += "<g class=\"axes\" font-size=\"12\" fill=\"" + std::string(AXIS_COLOR) + "\">\n";
  svg += axis_lines(AREA);
  for (double v : tick_values(0.0, a.x_max, a.x_step, 1e-9))
    svg += x_tick(AREA, a.x(v), tick_label(v, a.x_step));
  for (double v : tick_values(0.0, a.y_max / a.y_scale, a.y_step, 1e-9)) {
    double y = a.y(v * a.y_scale);
    svg += y_mark(AREA, y) + y_label(AREA, y, tick_label(v, a.y_step));
  }
  svg += svg_text((LEFT + RIGHT) / 2, BOTTOM + 45, " text-anchor=\"middle\" font-size=\"13\"",
                  "Time since the start of the test (s)");
  svg += axis_title(AREA, std::string("Throughput (") + a.y_unit + ")");
  svg += close_group();
}

point_list points_of(const axes &a, const std::vector<plot_point> &points) {
  point_list list;
  for (const plot_point &p : points) list.add(a.x(p.seconds), a.y(p.mbps));
  return list;
}

// Every run gets its own line; with several runs the earlier ones are drawn fainter
// behind the last.
void draw_series(std::string &svg, const axes &a, const std::vector<series> &all, int runs) {
  for (test_kind kind : {test_kind::download, test_kind::upload}) {
    std::string name = test_name(kind);
    svg += open_series({"series " + name, " data-test=\"" + name + "\"", color_of(kind), "2",
                        " stroke-linejoin=\"round\""});
    for (const series &s : all) {
      if (s.kind != kind) continue;
      double opacity = s.run == runs ? 1.0 : 0.35;
      if (s.run == runs && !s.points.empty()) {
        std::vector<plot_point> area = s.points;
        area.push_back({s.points.back().seconds, 0.0});
        area.push_back({s.points.front().seconds, 0.0});
        svg += svg_polygon(points_of(a, area), " fill=\"" + std::string(color_of(kind)) +
                                                   "\" fill-opacity=\"0.08\" stroke=\"none\"");
      }
      std::string ended = *s.ended ? std::string(" data-ended=\"") + s.ended + "\"" : "";
      svg += svg_polyline(points_of(a, s.points), " data-run=\"" + std::to_string(s.run) + "\"" +
                                                      ended + " stroke-opacity=\"" +
                                                      fmt("%.2f", opacity) + "\"");
    }
    svg += close_group();
  }
}

// A dashed line at each test's result: the average that the legend gives.
void draw_results(std::string &svg, const axes &a, const std::vector<run_result> &runs) {
  for (test_kind kind : {test_kind::download, test_kind::upload}) {
    figure f = kind == test_kind::download ? figure::download_mbps : figure::upload_mbps;
    std::optional<spread> s = figure_spread(runs, f);
    if (!s) continue;
    double y = a.y(s->median);
    svg += svg_line(LEFT, y, RIGHT, y,
                    " stroke=\"" + std::string(color_of(kind)) + "\" stroke-width=\"1\"" + DASHED,
                    " class=\"result " + std::string(test_name(kind)) + "\"");
  }
}

// A key of a line of the chart: a dashed one is as thin as the line it stands for.
void entry(std::string &svg, double y, const char *color, bool dashed, const std::string &title,
           const std::string &value) {
  svg += legend_entry(LEGEND_X, y, {color, dashed ? "1" : "3", dashed}, title, value);
}

// The median of a figure, in unit: a throughput in the unit of the axis (scale Mbit/s
// to one of it), so that the legend reads like the axis beside it.
std::string legend_value(const std::vector<run_result> &runs, figure f, const char *unit,
                         double scale = 1.0) {
  std::optional<spread> s = figure_spread(runs, f);
  if (!s) return "not measured";
  std::string text = readable_number(s->median / scale) + " " + unit;
  if (s->samples > 1) text = "median " + text;
  return text;
}

void draw_legend(std::string &svg, const session_info &info, const std::vector<run_result> &runs,
                 const axes &a) {
  svg += open_legend();
  double y = TOP + 10;
  entry(svg, y, DOWNLOAD_COLOR, false, "Download",
        legend_value(runs, figure::download_mbps, a.y_unit, a.y_scale));
  y += 48;
  entry(svg, y, UPLOAD_COLOR, false, "Upload",
        legend_value(runs, figure::upload_mbps, a.y_unit, a.y_scale));
  y += 48;
  entry(svg, y, MUTED_COLOR, true, "Average over the test", "");
  y += 40;
  entry(svg, y, nullptr, false, "Ping", legend_value(runs, figure::ping_ms, "ms"));
  y += 48;
  entry(svg, y, nullptr, false, "Jitter", legend_value(runs, figure::jitter_ms, "ms"));
  y += 48;
  entry(svg, y, nullptr, false, "Server", info.server_label() + (info.local ? " (local)" : ""));
  y += 48;
  if (runs.size() > 1) entry(svg, y, nullptr, false, "Runs", std::to_string(runs.size()));
  svg += close_group();
}

// The tests drawn that did not run their length, for the subtitle: "  ·  run 2 download
// cut short after 1.50 s".
std::string ended_note(const std::vector<run_result> &runs) {
  std::string note;
  for (const run_result &run : runs) {
    for (test_kind kind : {test_kind::download, test_kind::upload}) {
      const test_outcome &outcome = run.of(kind);
      if (!outcome.ok || !*ended_early(outcome)) continue;
      note += "  ·  ";
      if (runs.size() > 1) note += "run " + std::to_string(run.index) + " ";
      note += std::string(test_name(kind)) + (outcome.cancelled ? " cancelled" : " cut short") +
              " after " + fmt("%.2f", outcome.elapsed_ms / 1000.0) + " s";
    }
  }
  return note;
}

}  // namespace

std::string render_svg_plot(const session_info &info, const std::vector<run_result> &runs) {
  double duration_s = info.duration_ms / 1000.0;
  std::vector<series> all;
  for (const run_result &run : runs) {
    for (test_kind kind : {test_kind::download, test_kind::upload}) {
      const test_outcome &outcome = run.of(kind);
      if (outcome.ok)
        all.push_back(
            {kind, run.index, throughput_points(outcome, duration_s), ended_early(outcome)});
    }
  }
  axes a = fit_axes(info, all, runs);
  std::string when = runs.empty() ? "" : iso_time(runs.front().started);
  std::string title = "tarvik: throughput to " + info.server_label();

  bool panel = has_latency_samples(runs);
  double height = panel ? HEIGHT_WITH_PANEL : HEIGHT;
  std::string subtitle = info.server_label() + "  ·  " + when + "  ·  " +
                         std::to_string(info.duration_ms) + " ms per direction";
  if (runs.size() > 1) subtitle += "  ·  " + std::to_string(runs.size()) + " runs";
  subtitle += ended_note(runs);
  std::string svg = open_canvas({WIDTH, height, LEFT, title, "Throughput over time", subtitle});
  draw_grid(svg, a);
  draw_results(svg, a, runs);
  draw_series(svg, a, all, runs.empty() ? 0 : runs.back().index);
  draw_axes(svg, a);
  draw_legend(svg, info, runs, a);
  if (panel) {
    draw_latency_panel(svg, {LEFT, RIGHT, PANEL_TOP, PANEL_BOTTOM, a.x_max, a.x_step}, runs);
  }
  svg += close_canvas();
  return svg;
}

// The whole text is rendered before the file is opened, so an exception while rendering leaves an
// existing file as it was.
bool write_svg_plot(const std::string &path, const session_info &info,
                    const std::vector<run_result> &runs, std::string *error) {
  return write_svg_file(path, render_svg_plot(info, runs), error);
}

}  // namespace tarvik::cli
