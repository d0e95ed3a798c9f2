#include "record/text_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace tarvik::cli {

std::string shortest_number(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return "0";
  return std::string(buffer, end);
}

std::string readable_number(double value) {
  int decimals = 1;
  double magnitude = std::fabs(value);
  if (magnitude < 1.0) {
    decimals = 3;
  } else if (magnitude < 100.0) {
    decimals = 2;
  }
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

throughput_unit unit_for(double mbps, throughput_unit unit) {
  if (unit != throughput_unit::automatic) return unit;
  double magnitude = std::fabs(mbps);
  // Nothing at all reads best in the unit that the machine formats use.
  if (magnitude == 0.0) return throughput_unit::mbit;
  if (magnitude >= 1000.0) return throughput_unit::gbit;
  if (magnitude < 1.0) return throughput_unit::kbit;
  return throughput_unit::mbit;
}

double unit_scale(throughput_unit unit) {
  switch (unit) {
    case throughput_unit::kbit:
      return 1000.0;
    case throughput_unit::gbit:
      return 0.001;
    default:
      return 1.0;
  }
}

const char *unit_name(throughput_unit unit) {
  switch (unit) {
    case throughput_unit::kbit:
      return "kbit/s";
    case throughput_unit::gbit:
      return "Gbit/s";
    default:
      return "Mbit/s";
  }
}

std::string throughput_text(double mbps, throughput_unit unit) {
  throughput_unit shown = unit_for(mbps, unit);
  return readable_number(mbps * unit_scale(shown)) + " " + unit_name(shown);
}

std::string iso_time(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto since_epoch = time.time_since_epoch();
  std::time_t seconds =
      static_cast<std::time_t>(duration_cast<std::chrono::seconds>(since_epoch).count());
  long millis = static_cast<long>(duration_cast<milliseconds>(since_epoch).count() % 1000);
  if (millis < 0) millis += 1000;
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &parts);
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%s.%03ldZ", date, millis);
  return buffer;
}

std::size_t visible_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0x1b && i + 1 < text.size() && text[i + 1] == '[') {
      // CSI: parameters, then one final byte from '@' to '~'.
      i += 2;
      while (i < text.size() && (text[i] < '@' || text[i] > '~')) ++i;
      continue;
    }
    if ((c & 0xC0) != 0x80) ++width;  // continuation bytes add nothing
  }
  return width;
}

std::string wrap_words(std::string_view text, std::size_t width, std::size_t indent) {
  std::string out;
  std::size_t column = 0;
  std::size_t pos = 0;
  bool line_empty = true;
  while (pos < text.size()) {
    // A word with the blanks before it; the blanks go where the line breaks.
    std::size_t word_start = text.find_first_not_of(' ', pos);
    if (word_start == std::string_view::npos) break;
    std::size_t word_end = text.find(' ', word_start);
    if (word_end == std::string_view::npos) word_end = text.size();
    std::string_view blanks = text.substr(pos, word_start - pos);
    std::string_view word = text.substr(word_start, word_end - word_start);
    std::size_t word_width = visible_width(word);
    if (!line_empty && column + blanks.size() + word_width > width) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
    } else {
      out += blanks;
      column += blanks.size();
    }
    out += word;
    column += word_width;
    line_empty = false;
    pos = word_end;
  }
  return out;
}

std::string quote(const std::string &text) { return "'" + text + "'"; }

std::string csv_field(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string whole_seconds_text(int ms) { return std::to_string(ms / 1000) + " s"; }

}  // namespace tarvik::cli
