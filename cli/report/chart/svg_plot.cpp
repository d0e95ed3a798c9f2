#include "report/chart/svg_plot.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>

#include "figures/stats.h"
#include "figures/throughput_series.h"
#include "report/chart/svg_latency_panel.h"
#include "report/chart/svg_scale.h"
#include "report/chart/svg_style.h"
#include "report/text_format.h"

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
    return LEFT + (RIGHT - LEFT) * std::min(seconds, x_max) / x_max;
  }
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
  if (top >= GIGABIT_AXIS_FROM) {
    a.y_scale = 1000.0;
    a.y_unit = "Gbit/s";
  }
  double top_units = top > 0.0 ? top * 1.08 / a.y_scale : 1.0;
  a.y_step = nice_step(top_units, 6);
  a.y_max = std::ceil(top_units / a.y_step - 1e-9) * a.y_step * a.y_scale;
  a.x_max = right > 0.0 ? right : 1.0;
  a.x_step = nice_step(a.x_max, 8);
  a.x_max = std::ceil(a.x_max / a.x_step - 1e-9) * a.x_step;
  return a;
}

void draw_grid(std::string &svg, const axes &a) {
  svg += "<g class=\"grid\" stroke=\"" + std::string(GRID_COLOR) + "\" stroke-width=\"1\">\n";
  for (double v = a.y_step; v <= a.y_max / a.y_scale + 1e-9; v += a.y_step) {
    double y = a.y(v * a.y_scale);
    svg += "<line x1=\"" + coord(LEFT) + "\" y1=\"" + coord(y) + "\" x2=\"" + coord(RIGHT) +
           "\" y2=\"" + coord(y) + "\"/>\n";
  }
  svg += "</g>\n";
}

void draw_axes(std::string &svg, const axes &a) {
  std::string axis = AXIS_COLOR;
  svg += "<g class=\"axes\" font-size=\"12\" fill=\"" + axis + "\">\n";
  svg += "<line x1=\"" + coord(LEFT) + "\" y1=\"" + coord(BOTTOM) + "\" x2=\"" + coord(RIGHT) +
         "\" y2=\"" + coord(BOTTOM) + "\" stroke=\"" + axis + "\"/>\n";
  svg += "<line x1=\"" + coord(LEFT) + "\" y1=\"" + coord(TOP) + "\" x2=\"" + coord(LEFT) +
         "\" y2=\"" + coord(BOTTOM) + "\" stroke=\"" + axis + "\"/>\n";
  for (double v = 0.0; v <= a.x_max + 1e-9; v += a.x_step) {
    double x = a.x(v);
    svg += "<line x1=\"" + coord(x) + "\" y1=\"" + coord(BOTTOM) + "\" x2=\"" + coord(x) +
           "\" y2=\"" + coord(BOTTOM + 5) + "\" stroke=\"" + axis + "\"/>\n";
    svg += "<text x=\"" + coord(x) + "\" y=\"" + coord(BOTTOM + 20) + "\" text-anchor=\"middle\">" +
           tick_label(v, a.x_step) + "</text>\n";
  }
  for (double v = 0.0; v <= a.y_max / a.y_scale + 1e-9; v += a.y_step) {
    double y = a.y(v * a.y_scale);
    svg += "<line x1=\"" + coord(LEFT - 5) + "\" y1=\"" + coord(y) + "\" x2=\"" + coord(LEFT) +
           "\" y2=\"" + coord(y) + "\" stroke=\"" + axis + "\"/>\n";
    svg += "<text x=\"" + coord(LEFT - 9) + "\" y=\"" + coord(y + 4) + "\" text-anchor=\"end\">" +
           tick_label(v, a.y_step) + "</text>\n";
  }
  svg += "<text x=\"" + coord((LEFT + RIGHT) / 2) + "\" y=\"" + coord(BOTTOM + 45) +
         "\" text-anchor=\"middle\" font-size=\"13\">Time since the start of the test (s)</text>\n";
  svg += "<text transform=\"translate(" + coord(LEFT - 55) + " " + coord((TOP + BOTTOM) / 2) +
         ") rotate(-90)\" text-anchor=\"middle\" font-size=\"13\">Throughput (" + a.y_unit +
         ")</text>\n";
  svg += "</g>\n";
}

std::string point_list(const axes &a, const std::vector<plot_point> &points) {
  std::string list;
  for (const plot_point &p : points) {
    if (!list.empty()) list += ' ';
    list += coord(a.x(p.seconds)) + "," + coord(a.y(p.mbps));
  }
  return list;
}

// Every run gets its own line; with several runs the earlier ones are drawn fainter
// behind the last.
void draw_series(std::string &svg, const axes &a, const std::vector<series> &all, int runs) {
  for (test_kind kind : {test_kind::download, test_kind::upload}) {
    std::string name = test_name(kind);
    svg += "<g class=\"series " + name + "\" data-test=\"" + name + "\" fill=\"none\" stroke=\"" +
           color_of(kind) + "\" stroke-width=\"2\" stroke-linejoin=\"round\">\n";
    for (const series &s : all) {
      if (s.kind != kind) continue;
      double opacity = s.run == runs ? 1.0 : 0.35;
      if (s.run == runs && !s.points.empty()) {
        std::vector<plot_point> area = s.points;
        area.push_back({s.points.back().seconds, 0.0});
        area.push_back({s.points.front().seconds, 0.0});
        svg += "<polygon points=\"" + point_list(a, area) + "\" fill=\"" + color_of(kind) +
               "\" fill-opacity=\"0.08\" stroke=\"none\"/>\n";
      }
      std::string ended = *s.ended ? std::string(" data-ended=\"") + s.ended + "\"" : "";
      svg += "<polyline data-run=\"" + std::to_string(s.run) + "\"" + ended +
             " stroke-opacity=\"" + fmt("%.2f", opacity) + "\" points=\"" +
             point_list(a, s.points) + "\"/>\n";
    }
    svg += "</g>\n";
  }
}

// A dashed line at each test's result: the average that the legend gives.
void draw_results(std::string &svg, const axes &a, const std::vector<run_result> &runs) {
  for (test_kind kind : {test_kind::download, test_kind::upload}) {
    figure f = kind == test_kind::download ? figure::download_mbps : figure::upload_mbps;
    std::optional<spread> s = figure_spread(runs, f);
    if (!s) continue;
    double y = a.y(s->median);
    svg += "<line class=\"result " + std::string(test_name(kind)) + "\" x1=\"" + coord(LEFT) +
           "\" y1=\"" + coord(y) + "\" x2=\"" + coord(RIGHT) + "\" y2=\"" + coord(y) +
           "\" stroke=\"" + color_of(kind) + "\" stroke-width=\"1\" stroke-dasharray=\"6 4\"/>\n";
  }
}

void legend_entry(std::string &svg, double y, const char *color, bool dashed,
                  const std::string &title, const std::string &value) {
  if (color != nullptr) {
    svg += "<line x1=\"" + coord(LEGEND_X) + "\" y1=\"" + coord(y - 4) + "\" x2=\"" +
           coord(LEGEND_X + 24) + "\" y2=\"" + coord(y - 4) + "\" stroke=\"" + color +
           "\" stroke-width=\"" + (dashed ? "1" : "3") + "\"" +
           (dashed ? " stroke-dasharray=\"6 4\"" : "") + "/>\n";
  }
  svg += "<text x=\"" + coord(LEGEND_X + 32) + "\" y=\"" + coord(y) + "\" font-weight=\"bold\">" +
         xml_escape(title) + "</text>\n";
  if (!value.empty()) {
    svg += "<text x=\"" + coord(LEGEND_X + 32) + "\" y=\"" + coord(y + 17) + "\">" +
           xml_escape(value) + "</text>\n";
  }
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
  svg += "<g class=\"legend\" font-size=\"13\" fill=\"" + std::string(AXIS_COLOR) + "\">\n";
  double y = TOP + 10;
  legend_entry(svg, y, DOWNLOAD_COLOR, false, "Download",
               legend_value(runs, figure::download_mbps, a.y_unit, a.y_scale));
  y += 48;
  legend_entry(svg, y, UPLOAD_COLOR, false, "Upload",
               legend_value(runs, figure::upload_mbps, a.y_unit, a.y_scale));
  y += 48;
  legend_entry(svg, y, MUTED_COLOR, true, "Average over the test", "");
  y += 40;
  legend_entry(svg, y, nullptr, false, "Ping", legend_value(runs, figure::ping_ms, "ms"));
  y += 48;
  legend_entry(svg, y, nullptr, false, "Jitter", legend_value(runs, figure::jitter_ms, "ms"));
  y += 48;
  legend_entry(svg, y, nullptr, false, "Server",
               info.server_label() + (info.local ? " (local)" : ""));
  y += 48;
  if (runs.size() > 1) legend_entry(svg, y, nullptr, false, "Runs", std::to_string(runs.size()));
  svg += "</g>\n";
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
        all.push_back({kind, run.index, throughput_points(outcome, duration_s), ended_early(outcome)});
    }
  }
  axes a = fit_axes(info, all, runs);
  std::string when = runs.empty() ? "" : iso_time(runs.front().started);
  std::string title = "tarvik: throughput to " + info.server_label();

  bool panel = has_latency_samples(runs);
  double height = panel ? HEIGHT_WITH_PANEL : HEIGHT;
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + coord(WIDTH) + "\" height=\"" +
         coord(height) + "\" viewBox=\"0 0 " + coord(WIDTH) + " " + coord(height) +
         "\" font-family=\"" + FONT_FAMILY + "\">\n";
  svg += "<title>" + xml_escape(title) + "</title>\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  svg += "<text x=\"" + coord(LEFT) + "\" y=\"34\" font-size=\"18\" font-weight=\"bold\" fill=\"" +
         AXIS_COLOR + "\">Throughput over time</text>\n";
  std::string subtitle = info.server_label() + "  ·  " + when + "  ·  " +
                         std::to_string(info.duration_ms) + " ms per direction";
  if (runs.size() > 1) subtitle += "  ·  " + std::to_string(runs.size()) + " runs";
  subtitle += ended_note(runs);
  svg += "<text x=\"" + coord(LEFT) + "\" y=\"56\" font-size=\"12\" fill=\"" + MUTED_COLOR + "\">" +
         xml_escape(subtitle) + "</text>\n";
  draw_grid(svg, a);
  draw_results(svg, a, runs);
  draw_series(svg, a, all, runs.empty() ? 0 : runs.back().index);
  draw_axes(svg, a);
  draw_legend(svg, info, runs, a);
  if (panel) {
    draw_latency_panel(svg, {LEFT, RIGHT, PANEL_TOP, PANEL_BOTTOM, a.x_max, a.x_step}, runs);
  }
  svg += "</svg>\n";
  return svg;
}

bool write_svg_file(const std::string &path, const std::string &svg, std::string *error) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  file.write(svg.data(), static_cast<std::streamsize>(svg.size()));
  file.close();
  if (!file) {
    *error = path + ": could not write the file";
    return false;
  }
  return true;
}

bool write_svg_plot(const std::string &path, const session_info &info,
                    const std::vector<run_result> &runs, std::string *error) {
  return write_svg_file(path, render_svg_plot(info, runs), error);
}

}  // namespace tarvik::cli
