#include "history_plot.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <iterator>
#include <optional>
#include <string_view>

#include "chart/svg_axes.h"
#include "chart/svg_canvas.h"
#include "chart/svg_legend.h"
#include "chart/svg_scale.h"
#include "chart/svg_series.h"
#include "chart/svg_style.h"
#include "history_formats.h"
#include "record/text_format.h"
#include "report/table_layout.h"

namespace tarvik::cli {
namespace {

// Canvas and panels, in SVG user units: the frame of the chart of a run with its panel.
constexpr double WIDTH = 900;
constexpr double HEIGHT = 760;
// SVG's y grows downwards, so each panel's top is the smaller number. The plot area is 550 wide;
// the upper panel is 320 high and the lower 220, with the space between them for tick labels and
// the next title.
constexpr double LEFT = 80;
constexpr double RIGHT = 630;
constexpr double TOP = 80;
constexpr double BOTTOM = 400;
constexpr double PANEL_TOP = 470;
constexpr double PANEL_BOTTOM = 690;
constexpr double LEGEND_X = 660;

constexpr std::size_t MAX_SINGLE_RUNS = 300;
// A double because it is compared with a span divided by a group width, which is rarely whole.
constexpr double MAX_GROUPS = 400;
constexpr double HOUR = 3600;
constexpr double DAY = 86400;
constexpr double WEEK = 7 * DAY;

struct point {
  double time;  // seconds since 1970
  double value;
};

struct line_series {
  const char *name;   // data-series
  std::string title;  // in the legend
  const char *color;
  bool dashed;
  std::vector<point> points;
  std::string server = {};  // data-server, of a series of one server's runs
};

// Length of a group in seconds. 0 stands for no grouping, and series_of and draw_failures test for
// exactly that value before dividing by it.
double group_width(time_grouping grouping) {
  switch (grouping) {
    case time_grouping::each_run:
      return 0.0;
    case time_grouping::hour:
      return HOUR;
    case time_grouping::day:
      return DAY;
    case time_grouping::week:
      return WEEK;
  }
  return 0.0;
}

// The values of one figure: each run's, or the median of each group at its middle; of
// the runs against server alone, when one is named. A failed run of those is a break
// (a point whose value is not a number), so that no line is drawn across it. The rows
// are in time order, so each group is a stretch of them.
std::vector<point> series_of(const std::vector<run_figures> &rows, history_figure f,
                             time_grouping grouping, const std::string *server = nullptr) {
  std::vector<point> points;
  double width = group_width(grouping);
  auto chosen = [server](const run_figures &row) {
    return server == nullptr || row.server == *server;
  };
  if (width == 0.0) {
    for (const run_figures &row : rows) {
      if (!chosen(row)) continue;
      if (row[f]) {
        points.push_back({row.unix_time, *row[f]});
      } else if (row.failed() && !points.empty() && !std::isnan(points.back().value)) {
        points.push_back({row.unix_time, std::nan("")});
      }
    }
    return points;
  }
  std::vector<double> values;
  double group = 0.0;
  auto flush = [&] {
    if (!values.empty()) points.push_back({(group + 0.5) * width, *median_of(values)});
    values.clear();
  };
  for (const run_figures &row : rows) {
    if (!chosen(row) || !row[f]) continue;
    double index = std::floor(row.unix_time / width);
    if (index != group) flush();
    group = index;
    values.push_back(*row[f]);
  }
  flush();
  return points;
}

// The time axis: the period of the rows, ticks on whole minutes, hours or days of UTC.
struct time_axis {
  double start = 0.0;
  double end = 1.0;
  double step = 1.0;

  // Linear from LEFT to RIGHT: a time halfway through the period gives 80 + 550 * 0.5 = 355.
  // fit_time_axis keeps the period at 600 seconds or more, so the divisor is not zero.
  double x(double time) const { return LEFT + (RIGHT - LEFT) * (time - start) / (end - start); }
};

// The period of the runs with a little room on each side, however short: a history of
// seconds gets an axis of seconds.
time_axis fit_time_axis(const std::vector<run_figures> &rows, time_grouping grouping) {
  time_axis a;
  double half = group_width(grouping) / 2;
  a.start = rows.front().unix_time - half;
  a.end = rows.back().unix_time + half;
  double room = std::max((a.end - a.start) * 0.04, 1.0);
  a.start -= room;
  a.end += room;
  if (a.end - a.start < 10) {
    double middle = (a.start + a.end) / 2;
    a.start = middle - 5;
    a.end = middle + 5;
  }
  const double steps[] = {1,        2,        5,         10,        15,        30,   60,
                          120,      300,      600,       900,       1800,      HOUR, 2 * HOUR,
                          3 * HOUR, 6 * HOUR, 12 * HOUR, DAY,       2 * DAY,   WEEK, 2 * WEEK,
                          30 * DAY, 91 * DAY, 182 * DAY, 365 * DAY, 3650 * DAY};
  a.step = steps[std::size(steps) - 1];
  for (double step : steps) {
    if ((a.end - a.start) / step <= 6) {
      a.step = step;
      break;
    }
  }
  return a;
}

std::string time_label(double time, const time_axis &a) {
  std::time_t seconds = static_cast<std::time_t>(std::llround(time));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  const char *format = a.step >= DAY            ? "%Y-%m-%d"
                       : a.step < 60            ? "%H:%M:%S"
                       : a.end - a.start <= DAY ? "%H:%M"
                                                : "%m-%d %H:%M";
  char buffer[32];
  std::strftime(buffer, sizeof buffer, format, &utc);
  return buffer;
}

// A value axis from 0 to a little above the highest value, as on the chart of a run.
struct value_axis {
  // top and bottom are SVG coordinates. max is in the unit of the data, but step is in the unit of
  // the labels; scale converts between the two.
  double top, bottom;
  double max = 1.0;
  double step = 1.0;
  double scale = 1.0;  // values per unit of the labels

  // Zero lands on bottom and max on top; a value above max is held at the top edge.
  double y(double value) const { return bottom - (bottom - top) * std::min(value, max) / max; }
};

value_axis fit_value_axis(double top, double bottom, const std::vector<line_series> &all,
                          double scale) {
  value_axis a{top, bottom};
  a.scale = scale;
  double highest = 0.0;
  for (const line_series &s : all) {
    for (const point &p : s.points) {
      if (!std::isnan(p.value)) highest = std::max(highest, p.value);
    }
  }
  double units = highest > 0.0 ? highest * 1.08 / scale : 1.0;
  a.step = nice_step(units, 5);
  a.max = std::ceil(units / a.step - 1e-9) * a.step * scale;
  return a;
}

void draw_frame(std::string &svg, const time_axis &t, const value_axis &v, const std::string &title,
                const std::string &unit_title) {
  const plot_area area = {LEFT, RIGHT, v.top, v.bottom};
  svg += "<g class=\"axes\" font-size=\"12\" fill=\"" + std::string(AXIS_COLOR) + "\">\n";
  for (double value : tick_values(0.0, v.max / v.scale, v.step, 1e-9)) {
    double y = v.y(value * v.scale);
    if (value > 0.0) svg += grid_line(area, y, " stroke=\"" + std::string(GRID_COLOR) + "\"");
    svg += y_label(area, y, tick_label(value, v.step));
  }
  for (double time : tick_values(std::ceil(t.start / t.step) * t.step, t.end, t.step, 1e-6))
    svg += x_tick(area, t.x(time), time_label(time, t));
  svg += axis_lines(area);
  svg += axis_title(area, unit_title);
  svg += panel_title(area, xml_escape(title));
  svg += close_group();
}

// Lines break where runs are missing for longer than a few steps, so that a gap in the
// history is not drawn as a trend.
double gap_limit(const std::vector<point> &points, time_grouping grouping) {
  // Neighbouring groups are one width apart. One empty group between two points makes 2 widths and
  // the line goes on; two empty groups make 3 and it breaks.
  if (grouping != time_grouping::each_run) return 2.5 * group_width(grouping);
  std::vector<double> gaps;
  for (std::size_t i = 1; i < points.size(); ++i)
    gaps.push_back(points[i].time - points[i - 1].time);
  std::optional<double> median = median_of(std::move(gaps));
  // The median is the usual distance between runs and is barely moved by a few long pauses. Runs
  // every 10 minutes give a limit of 3000 seconds; the floor of 60 keeps quick successive runs
  // joined. With fewer than two points there is no distance to compare, so the 0 has no effect.
  return median ? std::max(5.0 * *median, 60.0) : 0.0;
}

void draw_series(std::string &svg, const time_axis &t, const value_axis &v, const line_series &s,
                 time_grouping grouping) {
  std::size_t points = static_cast<std::size_t>(std::count_if(
      s.points.begin(), s.points.end(), [](const point &p) { return !std::isnan(p.value); }));
  svg += open_series(
      {"series " + std::string(s.name),
       " data-series=\"" + std::string(s.name) + "\" data-points=\"" + std::to_string(points) +
           "\"" + (s.server.empty() ? "" : " data-server=\"" + xml_escape(s.server) + "\""),
       s.color, "2", std::string(" stroke-linejoin=\"round\"") + (s.dashed ? DASHED : "")});
  double limit = gap_limit(s.points, grouping);
  point_list line;
  auto flush = [&] {
    if (!line.empty()) svg += svg_polyline(line);
    line.clear();
  };
  for (std::size_t i = 0; i < s.points.size(); ++i) {
    if (std::isnan(s.points[i].value)) {
      flush();
      continue;
    }
    if (i > 0 && s.points[i].time - s.points[i - 1].time > limit) flush();
    line.add(t.x(s.points[i].time), v.y(s.points[i].value));
  }
  flush();
  // Single runs also get a dot each, so that a run between two gaps is seen.
  if (grouping == time_grouping::each_run) {
    for (const point &p : s.points) {
      if (std::isnan(p.value)) continue;
      svg += svg_dot(t.x(p.time), v.y(p.value), s.color);
    }
  }
  svg += close_group();
}

// A red cross on the time axis of the throughput panel at each failed run (or group
// with a failed run), so that a failure is seen and not taken for a low figure; crosses
// that would meet (runs a second apart) stand one above the other.
void draw_failures(std::string &svg, const time_axis &t, const std::vector<run_figures> &rows,
                   time_grouping grouping, double bottom) {
  double width = group_width(grouping);
  std::vector<double> marks;
  std::size_t failed = 0;
  for (const run_figures &row : rows) {
    if (!row.failed()) continue;
    ++failed;
    double at = width == 0.0 ? row.unix_time : (std::floor(row.unix_time / width) + 0.5) * width;
    if (width == 0.0 || marks.empty() || marks.back() != at) marks.push_back(at);
  }
  svg += "<g class=\"failed\" data-failed=\"" + std::to_string(failed) + "\" stroke=\"" +
         FAILED_COLOR + "\" stroke-width=\"2\">\n";
  constexpr double CROSS = 8;
  double last_x = -1e9;
  int stacked = 0;
  for (double time : marks) {
    double x = t.x(time);
    stacked = x - last_x < CROSS + 1 ? stacked + 1 : 0;
    if (stacked == 0) last_x = x;
    double y = bottom - CROSS - 2 - stacked * (CROSS + 2);
    svg += svg_cross(x - CROSS / 2, y);
  }
  svg += close_group();
}

std::string median_text(const std::optional<double> &median, const char *unit, double scale) {
  return median ? "median " + readable_number(*median / scale) + " " + unit : "not measured";
}

// The median of a figure over the runs against one server.
std::optional<double> server_median(const std::vector<run_figures> &rows, history_figure f,
                                    const std::string &server) {
  std::vector<double> values;
  for (const run_figures &row : rows) {
    if (row.server == server && row[f]) values.push_back(*row[f]);
  }
  return median_of(std::move(values));
}

std::string servers_text(const std::vector<std::string> &servers) {
  if (servers.size() == 1) return servers.front();
  return std::to_string(servers.size()) + " servers";
}

std::string subtitle(const history_chart &chart, time_grouping grouping) {
  const std::vector<run_figures> &rows = chart.rows;
  std::string text = std::to_string(rows.size()) + (rows.size() == 1 ? " run" : " runs") + "  ·  " +
                     unix_time_text(rows.front().unix_time).substr(0, 16) + "Z to " +
                     unix_time_text(rows.back().unix_time).substr(0, 16) + "Z  ·  " +
                     servers_text(chart.servers);
  if (grouping != time_grouping::each_run)
    text += std::string("  ·  median per ") + grouping_name(grouping);
  return text;
}

}  // namespace

time_grouping grouping_for(const std::vector<run_figures> &rows) {
  // This return comes first, so front and back are not reached with an empty list.
  if (rows.size() <= MAX_SINGLE_RUNS) return time_grouping::each_run;
  double span = rows.back().unix_time - rows.front().unix_time;
  // Runs every 10 minutes for 10 days are 1440 runs over 240 hours, so they are grouped by hour;
  // over 60 days it would be 1440 hours, so by day. Beyond 400 days it is weeks, however many
  // there are.
  if (span / HOUR <= MAX_GROUPS) return time_grouping::hour;
  if (span / DAY <= MAX_GROUPS) return time_grouping::day;
  return time_grouping::week;
}

const char *grouping_name(time_grouping grouping) {
  switch (grouping) {
    case time_grouping::each_run:
      return "run";
    case time_grouping::hour:
      return "hour";
    case time_grouping::day:
      return "day";
    case time_grouping::week:
      return "week";
  }
  return "run";
}

namespace {

// A panel of one server's runs (of every run where there is one server), with its own
// axis: a slow server's figures are read on an axis of their own, not as a line along
// the floor of a fast one's.
struct server_panel {
  std::string server;
  std::vector<line_series> lines;
  std::vector<run_figures> runs;  // those of the server
  double top, bottom;
};

// The figure whose median the legend gives for a series.
history_figure legend_figure(std::string_view series) {
  if (series == "download") return history_figure::download_mbps;
  if (series == "upload") return history_figure::upload_mbps;
  if (series == "idle") return history_figure::idle_rtt_ms;
  if (series == "download_loaded") return history_figure::download_loaded_ms;
  return history_figure::upload_loaded_ms;
}

// The panel's group, with the server named where there are several.
void open_panel(std::string &svg, const server_panel &p, const char *panel, bool several) {
  svg += std::string("<g class=\"panel ") + panel + "\" data-panel=\"" + panel + "\"" +
         (several ? " data-server=\"" + xml_escape(p.server) + "\"" : std::string()) + ">\n";
}

// The panel's legend, opened: the server named first where there are several, then each
// series with its median in the unit of the axis beside it. The y of its next line.
double draw_legend(std::string &svg, const server_panel &p, bool several, const char *unit,
                   double scale) {
  svg += open_legend();
  double y = p.top + 10;
  if (several) {
    svg += legend_heading(LEGEND_X, y, xml_escape(cut_text(p.server, 30, "\u2026")));
    y += 26;
  }
  for (const line_series &s : p.lines) {
    svg += legend_entry(
        LEGEND_X, y, {s.color, "3", s.dashed}, s.title,
        median_text(server_median(p.runs, legend_figure(s.name), p.server), unit, scale));
    y += 48;
  }
  return y;
}

void draw_throughput_panel(std::string &svg, const server_panel &p, const time_axis &t,
                           time_grouping grouping, bool several) {
  double highest = 0.0;
  for (const line_series &s : p.lines) {
    for (const point &pt : s.points) {
      if (!std::isnan(pt.value)) highest = std::max(highest, pt.value);
    }
  }
  const bool gigabit = highest >= GIGABIT_AXIS_FROM;
  const char *unit = gigabit ? "Gbit/s" : "Mbit/s";
  const double scale = gigabit ? 1000.0 : 1.0;
  value_axis rate = fit_value_axis(p.top, p.bottom, p.lines, scale);
  open_panel(svg, p, "throughput", several);
  draw_frame(svg, t, rate, several ? "Throughput, " + p.server : "Throughput",
             std::string("Throughput (") + unit + ")");
  for (const line_series &s : p.lines) draw_series(svg, t, rate, s, grouping);
  draw_failures(svg, t, p.runs, grouping, p.bottom);
  double y = draw_legend(svg, p, several, unit, scale);
  std::size_t failed = static_cast<std::size_t>(
      std::count_if(p.runs.begin(), p.runs.end(), [](const run_figures &r) { return r.failed(); }));
  svg += legend_heading(LEGEND_X + 32, y, "Failed runs");
  svg += svg_text(LEGEND_X + 32, y + 17, " fill=\"" + std::string(FAILED_COLOR) + "\"",
                  std::to_string(failed) + " of " + std::to_string(p.runs.size()) + " (crosses)");
  svg += close_group() + close_group();
}

// The latency of one server's runs, on an axis of its own; the last panel of the chart
// names the time axis.
void draw_latency_panel(std::string &svg, const server_panel &p, const time_axis &t,
                        time_grouping grouping, bool several, bool last) {
  value_axis delay = fit_value_axis(p.top, p.bottom, p.lines, 1.0);
  open_panel(svg, p, "latency", several);
  std::string title = "Latency: idle, and under load (request and reply on a fresh connection)";
  draw_frame(svg, t, delay, several ? "Latency, " + p.server + ": idle, and under load" : title,
             "Latency (ms)");
  for (const line_series &s : p.lines) draw_series(svg, t, delay, s, grouping);
  if (last) {
    svg += svg_text(
        (LEFT + RIGHT) / 2, p.bottom + 45,
        " text-anchor=\"middle\" font-size=\"13\" fill=\"" + std::string(AXIS_COLOR) + "\"",
        "Time (UTC)");
  }
  draw_legend(svg, p, several, "ms", 1.0);
  svg += close_group() + close_group();
}

}  // namespace

namespace {

// The panels of the chart, top to bottom, and the height they make it.
struct chart_panels {
  std::vector<server_panel> throughput, latency;
  double height = HEIGHT;
};

// For each server a throughput panel, one below the other on the same time axis, then
// for each its latency panel.
chart_panels panels_of(const history_chart &chart, time_grouping grouping) {
  const std::vector<run_figures> &rows = chart.rows;
  const bool several = chart.servers.size() > 1;
  const double panel_height = several ? 200 : BOTTOM - TOP;
  const double latency_height = several ? 200 : PANEL_BOTTOM - PANEL_TOP;
  chart_panels panels;
  double top = TOP;
  for (const std::string &server : chart.servers) {
    server_panel p{server, {}, {}, top, top + panel_height};
    std::copy_if(rows.begin(), rows.end(), std::back_inserter(p.runs),
                 [&server](const run_figures &r) { return r.server == server; });
    p.lines.push_back({"download", "Download", DOWNLOAD_COLOR, false,
                       series_of(p.runs, history_figure::download_mbps, grouping), server});
    p.lines.push_back({"upload", "Upload", UPLOAD_COLOR, false,
                       series_of(p.runs, history_figure::upload_mbps, grouping), server});
    panels.throughput.push_back(std::move(p));
    top += panel_height + 70;
  }
  for (const server_panel &t : panels.throughput) {
    server_panel p{t.server, {}, t.runs, top, top + latency_height};
    p.lines.push_back({"idle", "Idle round trip", MUTED_COLOR, true,
                       series_of(p.runs, history_figure::idle_rtt_ms, grouping), t.server});
    p.lines.push_back({"download_loaded", "Loaded, download", DOWNLOAD_COLOR, false,
                       series_of(p.runs, history_figure::download_loaded_ms, grouping), t.server});
    p.lines.push_back({"upload_loaded", "Loaded, upload", UPLOAD_COLOR, false,
                       series_of(p.runs, history_figure::upload_loaded_ms, grouping), t.server});
    panels.latency.push_back(std::move(p));
    top += latency_height + 70;
  }
  panels.height = top - 70 + (HEIGHT - PANEL_BOTTOM);
  return panels;
}

}  // namespace

std::string render_history_plot(const history_chart &chart) {
  const time_grouping grouping = grouping_for(chart.rows);
  const bool several = chart.servers.size() > 1;
  const chart_panels panels = panels_of(chart, grouping);
  const time_axis t = fit_time_axis(chart.rows, grouping);
  const std::string grouping_attribute =
      std::string(" data-grouping=\"") + grouping_name(grouping) + "\"";
  std::string svg =
      open_canvas({WIDTH, panels.height, LEFT, "tarvik: measurements over time",
                   "Measurements over time", subtitle(chart, grouping), grouping_attribute});
  for (const server_panel &p : panels.throughput)
    draw_throughput_panel(svg, p, t, grouping, several);
  for (const server_panel &p : panels.latency)
    draw_latency_panel(svg, p, t, grouping, several, &p == &panels.latency.back());
  svg += close_canvas();
  return svg;
}

bool write_history_plot(const std::string &path, const history_chart &chart, std::string *error) {
  return write_svg_file(path, render_history_plot(chart), error);
}

}  // namespace tarvik::cli
