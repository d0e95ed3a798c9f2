#include "report/chart/svg_latency_panel.h"

#include <algorithm>
#include <cmath>

#include "chart/svg_axes.h"
#include "chart/svg_canvas.h"
#include "chart/svg_scale.h"
#include "chart/svg_series.h"
#include "chart/svg_style.h"
#include "figures/loaded_latency.h"

namespace tarvik::cli {
namespace {

// Runs to the end so that the latest match wins. Failed probes count as samples too. The result
// points into the caller's vector and is null when no run qualifies.
const run_result *last_with_samples(const std::vector<run_result> &runs) {
  const run_result *found = nullptr;
  for (const run_result &run : runs) {
    if (run.of(test_kind::download).probes.size() + run.of(test_kind::upload).probes.size() > 0)
      found = &run;
  }
  return found;
}

struct panel_axes {
  panel_frame frame;
  plot_area area() const { return {frame.left, frame.right, frame.top, frame.bottom}; }
  double y_max = 1.0;
  double y_step = 1.0;
  double x(double seconds) const {
    return frame.left + (frame.right - frame.left) * std::min(seconds, frame.x_max) / frame.x_max;
  }
  double y(double ms) const {
    return frame.bottom - (frame.bottom - frame.top) * std::min(ms, y_max) / y_max;
  }
};

void draw_frame(std::string &svg, const panel_axes &a) {
  const panel_frame &f = a.frame;
  const plot_area area = a.area();
  svg += "<g class=\"latency-axes\" font-size=\"12\" fill=\"" + std::string(AXIS_COLOR) + "\">\n";
  for (double v : tick_values(a.y_step, a.y_max, a.y_step, 1e-9))
    svg += grid_line(area, a.y(v), " stroke=\"" + std::string(GRID_COLOR) + "\"");
  for (double v : tick_values(0.0, a.y_max, a.y_step, 1e-9))
    svg += y_label(area, a.y(v), tick_label(v, a.y_step));
  for (double v : tick_values(0.0, f.x_max, f.x_step, 1e-9))
    svg += x_tick(area, a.x(v), tick_label(v, f.x_step));
  svg += axis_lines(area);
  svg += axis_title(area, "Latency (ms)");
  svg += panel_title(area, "Latency under load: request and reply on a fresh connection");
  svg += close_group();
}

}  // namespace

bool has_latency_samples(const std::vector<run_result> &runs) {
  return last_with_samples(runs) != nullptr;
}

void draw_latency_panel(std::string &svg, const panel_frame &frame,
                        const std::vector<run_result> &runs) {
  const run_result *run = last_with_samples(runs);
  if (run == nullptr) return;
  std::optional<double> idle = idle_round_trip(run->idle_probes);
  double top = idle.value_or(0.0);
  for (test_kind kind : {test_kind::download, test_kind::upload}) {
    for (const probe_sample &s : run->of(kind).probes) {
      if (s.ok) top = std::max(top, *loaded_time(s));
    }
  }
  panel_axes a{frame};
  double top_units = top > 0.0 ? top * 1.1 : 1.0;
  a.y_step = nice_step(top_units, 4);
  a.y_max = std::ceil(top_units / a.y_step - 1e-9) * a.y_step;
  draw_frame(svg, a);

  if (idle) {
    const std::string muted = MUTED_COLOR;
    svg += svg_line(frame.left, a.y(*idle), frame.right, a.y(*idle),
                    " stroke=\"" + muted + "\" stroke-width=\"1\"" + DASHED,
                    " class=\"latency-idle\"");
    svg += svg_text(frame.right + 8, a.y(*idle) + 4, " font-size=\"12\" fill=\"" + muted + "\"",
                    "idle " + fmt("%.3g", *idle) + " ms");
  }
  double label_y = frame.top + 14;
  for (test_kind kind : {test_kind::download, test_kind::upload}) {
    const std::vector<probe_sample> &probes = run->of(kind).probes;
    if (probes.empty()) continue;
    std::string name = test_name(kind);
    const char *color = kind == test_kind::download ? DOWNLOAD_COLOR : UPLOAD_COLOR;
    point_list points;
    std::string failed;
    for (const probe_sample &s : probes) {
      double x = a.x(s.elapsed_ms / 1000.0);
      if (s.ok) {
        points.add(x, a.y(*loaded_time(s)));
      } else {
        double y = frame.top + 4;
        failed += svg_cross(x - 4, y - 4);
      }
    }
    svg += open_series({"latency " + name, " data-test=\"" + name + "\"", color, "1.5"});
    svg += svg_polyline(points, " data-probes=\"" + std::to_string(probes.size()) + "\"");
    svg += close_group();
    if (!failed.empty()) {
      svg += "<g class=\"latency-failed " + name + "\" stroke=\"" + FAILED_COLOR +
             "\" stroke-width=\"2\">\n" + failed + close_group();
    }
    loaded_figures f = loaded_figures_of(probes, idle);
    std::string label = name + (f.median_ms ? " median " + fmt("%.3g", *f.median_ms) + " ms" : "");
    if (f.grade) label += std::string(", grade ") + f.grade;
    if (f.counts.failed > 0) label += ", " + std::to_string(f.counts.failed) + " failed";
    svg += svg_text(frame.right + 8, label_y,
                    " font-size=\"12\" fill=\"" + std::string(color) + "\"", label);
    label_y += 18;
  }
}

}  // namespace tarvik::cli
