// Number formatting and axis steps shared by the parts of the SVG charts.
#ifndef TARVIK_CLI_CHART_SVG_SCALE_H
#define TARVIK_CLI_CHART_SVG_SCALE_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace tarvik::cli {

inline std::string fmt(const char *format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

inline std::string coord(double value) { return fmt("%.1f", value); }

// A step of 1, 2 or 5 times a power of ten that cuts range into at most max_steps.
inline double nice_step(double range, int max_steps) {
  double raw = range / max_steps;
  double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * magnitude >= raw) return m * magnitude;
  }
  return 10.0 * magnitude;
}

inline std::string tick_label(double value, double step) {
  int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

}  // namespace tarvik::cli

#endif
