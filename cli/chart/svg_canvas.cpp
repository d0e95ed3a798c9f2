#include "chart/svg_canvas.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "chart/svg_scale.h"
#include "chart/svg_style.h"

namespace tarvik::cli {

std::string xml_escape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&apos;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string open_canvas(const canvas_head &head) {
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + coord(head.width) + "\" height=\"" +
         coord(head.height) + "\" viewBox=\"0 0 " + coord(head.width) + " " + coord(head.height) +
         "\" font-family=\"" + FONT_FAMILY + "\"" + std::string(head.attributes) + ">\n";
  svg += "<title>" + xml_escape(head.title) + "</title>\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  // The heading's and the subtitle's heights are written whole, as ever.
  svg += "<text x=\"" + coord(head.left) +
         "\" y=\"34\" font-size=\"18\" font-weight=\"bold\" fill=\"" + AXIS_COLOR + "\">" +
         xml_escape(head.heading) + "</text>\n";
  svg += "<text x=\"" + coord(head.left) + "\" y=\"56\" font-size=\"12\" fill=\"" + MUTED_COLOR +
         "\">" + xml_escape(head.subtitle) + "</text>\n";
  return svg;
}

std::string close_canvas() { return "</svg>\n"; }

std::string svg_line(double x1, double y1, double x2, double y2, std::string_view rest,
                     std::string_view before) {
  return "<line" + std::string(before) + " x1=\"" + coord(x1) + "\" y1=\"" + coord(y1) +
         "\" x2=\"" + coord(x2) + "\" y2=\"" + coord(y2) + "\"" + std::string(rest) + "/>\n";
}

std::string svg_text(double x, double y, std::string_view rest, std::string_view content) {
  return "<text x=\"" + coord(x) + "\" y=\"" + coord(y) + "\"" + std::string(rest) + ">" +
         std::string(content) + "</text>\n";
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

}  // namespace tarvik::cli
