#include "chart/svg_legend.h"

#include "chart/svg_canvas.h"
#include "chart/svg_style.h"

namespace tarvik::cli {

std::string open_legend() {
  return "<g class=\"legend\" font-size=\"13\" fill=\"" + std::string(AXIS_COLOR) + "\">\n";
}

std::string legend_entry(double x, double y, const legend_key &key, std::string_view title,
                         std::string_view value) {
  std::string svg;
  if (key.color != nullptr) {
    svg += svg_line(x, y - 4, x + 24, y - 4,
                    " stroke=\"" + std::string(key.color) + "\" stroke-width=\"" +
                        std::string(key.width) + "\"" + (key.dashed ? DASHED : ""));
  }
  svg += legend_heading(x + 32, y, xml_escape(title));
  if (!value.empty()) svg += svg_text(x + 32, y + 17, "", xml_escape(value));
  return svg;
}

std::string legend_heading(double x, double y, std::string_view text) {
  return svg_text(x, y, " font-weight=\"bold\"", text);
}

}  // namespace tarvik::cli
