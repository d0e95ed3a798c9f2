// The look that every SVG chart of the command shares: its colours, its font and when
// a throughput axis counts in Gbit/s.
#ifndef TARVIK_CLI_CHART_SVG_STYLE_H
#define TARVIK_CLI_CHART_SVG_STYLE_H

namespace tarvik::cli {

inline constexpr const char *DOWNLOAD_COLOR = "#2563eb";
inline constexpr const char *UPLOAD_COLOR = "#ea580c";
inline constexpr const char *AXIS_COLOR = "#374151";
inline constexpr const char *GRID_COLOR = "#e5e7eb";
inline constexpr const char *MUTED_COLOR = "#6b7280";
inline constexpr const char *FAILED_COLOR = "#dc2626";
// The attribute of a dashed line (an average, the idle round trip), with its space.
inline constexpr const char *DASHED = " stroke-dasharray=\"6 4\"";
inline constexpr const char *FONT_FAMILY = "system-ui, -apple-system, 'Segoe UI', sans-serif";

// Above this many Mbit/s the axis counts in Gbit/s, so that its labels stay short.
inline constexpr double GIGABIT_AXIS_FROM = 10000.0;

}  // namespace tarvik::cli

#endif
