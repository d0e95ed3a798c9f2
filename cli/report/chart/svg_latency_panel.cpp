/*
 * Appends the latency panel to an SVG text that the caller owns. draw_latency_panel picks one run,
 * fits the vertical scale to its idle figure and successful replies, and has draw_frame write the
 * grid and axes before it adds the idle line, the curves and their labels. SVG paints later
 * elements over earlier ones, so the order of the appends is also the stacking order. The public
 * check and the drawing share last_with_samples, so they agree on whether there is anything to
 * show.
 */
#include "report/chart/svg_latency_panel.h"

#include <algorithm>
#include <cmath>

#include "figures/loaded_latency.h"
#include "report/chart/svg_scale.h"
#include "report/chart/svg_style.h"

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

// Maps seconds and milliseconds to chart coordinates. Values beyond the maximum are held at the
// edge, so nothing is drawn past the right or top side. Both maxima must be above zero, as they
// are divisors.
struct panel_axes {
  panel_frame frame;
  double y_max = 1.0;
  double y_step = 1.0;
  double x(double seconds) const {
    return frame.left + (frame.right - frame.left) * std::min(seconds, frame.x_max) / frame.x_max;
  }
  // SVG's y grows downwards, hence the subtraction: with top 100, bottom 300 and y_max 40, 10 ms
  // lands at 250.
  double y(double ms) const {
    return frame.bottom - (frame.bottom - frame.top) * std::min(ms, y_max) / y_max;
  }
};

void draw_frame(std::string &svg, const panel_axes &a) {
  const panel_frame &f = a.frame;
  std::string axis = AXIS_COLOR;
  svg += "<g class=\"latency-axes\" font-size=\"12\" fill=\"" + axis + "\">\n";
  // Starts one step up because the axis line drawn below already marks zero.
  for (double v = a.y_step; v <= a.y_max + 1e-9; v += a.y_step) {
    svg += "<line x1=\"" + coord(f.left) + "\" y1=\"" + coord(a.y(v)) + "\" x2=\"" +
           coord(f.right) + "\" y2=\"" + coord(a.y(v)) + "\" stroke=\"" + GRID_COLOR + "\"/>\n";
  }
  for (double v = 0.0; v <= a.y_max + 1e-9; v += a.y_step) {
    svg += "<text x=\"" + coord(f.left - 9) + "\" y=\"" + coord(a.y(v) + 4) +
           "\" text-anchor=\"end\">" + tick_label(v, a.y_step) + "</text>\n";
  }
  // The small tolerance saves the last tick from rounding drift: three steps of 0.1 add up to
  // slightly more than 0.3.
  for (double v = 0.0; v <= f.x_max + 1e-9; v += f.x_step) {
    svg += "<line x1=\"" + coord(a.x(v)) + "\" y1=\"" + coord(f.bottom) + "\" x2=\"" +
           coord(a.x(v)) + "\" y2=\"" + coord(f.bottom + 5) + "\" stroke=\"" + axis + "\"/>\n";
    svg += "<text x=\"" + coord(a.x(v)) + "\" y=\"" + coord(f.bottom + 20) +
           "\" text-anchor=\"middle\">" + tick_label(v, f.x_step) + "</text>\n";
  }
  svg += "<line x1=\"" + coord(f.left) + "\" y1=\"" + coord(f.bottom) + "\" x2=\"" +
         coord(f.right) + "\" y2=\"" + coord(f.bottom) + "\" stroke=\"" + axis + "\"/>\n";
  svg += "<line x1=\"" + coord(f.left) + "\" y1=\"" + coord(f.top) + "\" x2=\"" + coord(f.left) +
         "\" y2=\"" + coord(f.bottom) + "\" stroke=\"" + axis + "\"/>\n";
  svg += "<text transform=\"translate(" + coord(f.left - 55) + " " +
         coord((f.top + f.bottom) / 2) +
         ") rotate(-90)\" text-anchor=\"middle\" font-size=\"13\">Latency (ms)</text>\n";
  svg += "<text x=\"" + coord(f.left) + "\" y=\"" + coord(f.top - 8) +
         "\" font-size=\"13\" font-weight=\"bold\">Latency under load: request and reply on a "
         "fresh connection</text>\n";
  svg += "</g>\n";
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
      // Failed probes are left out of the scale, as they are drawn at a fixed height and have no
      // latency to show.
      if (s.ok) top = std::max(top, s.reply_ms);
    }
  }
  panel_axes a{frame};
  // A tenth of headroom keeps the highest point off the top edge. The fallback of 1.0 avoids a
  // scale of zero when there is no idle figure and no successful reply.
  double top_units = top > 0.0 ? top * 1.1 : 1.0;
  a.y_step = nice_step(top_units, 4);
  // Rounds up to a whole number of steps so that the top edge is a grid line: a highest value of
  // 50 gives 55, and with a step of 20 that becomes 60. The tiny subtraction stops rounding noise
  // from adding an empty step.
  a.y_max = std::ceil(top_units / a.y_step - 1e-9) * a.y_step;
  draw_frame(svg, a);

  if (idle) {
    svg += "<line class=\"latency-idle\" x1=\"" + coord(frame.left) + "\" y1=\"" +
           coord(a.y(*idle)) + "\" x2=\"" + coord(frame.right) + "\" y2=\"" + coord(a.y(*idle)) +
           "\" stroke=\"" + MUTED_COLOR + "\" stroke-width=\"1\" stroke-dasharray=\"6 4\"/>\n";
    svg += "<text x=\"" + coord(frame.right + 8) + "\" y=\"" + coord(a.y(*idle) + 4) +
           "\" font-size=\"12\" fill=\"" + MUTED_COLOR + "\">idle " + fmt("%.3g", *idle) +
           " ms</text>\n";
  }
  // Moves down only after a direction that was drawn, so a single label takes the first row.
  double label_y = frame.top + 14;
  for (test_kind kind : {test_kind::download, test_kind::upload}) {
    const std::vector<probe_sample> &probes = run->of(kind).probes;
    if (probes.empty()) continue;
    std::string name = test_name(kind);
    const char *color = kind == test_kind::download ? DOWNLOAD_COLOR : UPLOAD_COLOR;
    std::string points;
    std::string failed;
    for (const probe_sample &s : probes) {
      double x = a.x(s.elapsed_ms / 1000.0);
      if (s.ok) {
        // A failed probe adds no point, so the line joins its successful neighbours directly.
        if (!points.empty()) points += ' ';
        points += coord(x) + "," + coord(a.y(s.reply_ms));
      } else {
        double y = frame.top + 4;
        // Two strokes of a cross 8 units wide: down to the right from (x-4, y-4), then a move
        // straight up and down to the left. With y at top + 4, it touches the panel's top edge.
        failed += "<path d=\"M" + coord(x - 4) + " " + coord(y - 4) + " l8 8 m0 -8 l-8 8\"/>\n";
      }
    }
    svg += "<g class=\"latency " + name + "\" data-test=\"" + name + "\" fill=\"none\" stroke=\"" +
           color + "\" stroke-width=\"1.5\">\n";
    // The count includes failed probes, so it can be larger than the number of points.
    svg += "<polyline data-probes=\"" + std::to_string(probes.size()) + "\" points=\"" + points +
           "\"/>\n";
    svg += "</g>\n";
    if (!failed.empty()) {
      svg += "<g class=\"latency-failed " + name + "\" stroke=\"" + FAILED_COLOR +
             "\" stroke-width=\"2\">\n" + failed + "</g>\n";
    }
    loaded_figures f = loaded_figures_of(probes, idle);
    // Each part is added only when there is a figure for it, for example "download median 42 ms, 2
    // failed" when no grade was given.
    std::string label = name + (f.median_ms ? " median " + fmt("%.3g", *f.median_ms) + " ms" : "");
    if (f.grade) label += std::string(", grade ") + f.grade;
    if (f.counts.failed > 0) label += ", " + std::to_string(f.counts.failed) + " failed";
    svg += "<text x=\"" + coord(frame.right + 8) + "\" y=\"" + coord(label_y) +
           "\" font-size=\"12\" fill=\"" + color + "\">" + label + "</text>\n";
    label_y += 18;
  }
}

}  // namespace tarvik::cli
