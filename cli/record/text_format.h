// Small text helpers shared by the output formats.
#ifndef TARVIK_CLI_RECORD_TEXT_FORMAT_H
#define TARVIK_CLI_RECORD_TEXT_FORMAT_H

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tarvik::cli {

// The shortest decimal text that reads back to the same double ("0.25", "940").
std::string shortest_number(double value);

// A figure for people: more decimals for small values, fewer for large ones
// ("0.084", "12.35", "9412.6").
std::string readable_number(double value);

// The unit of throughput in the human output; auto picks kbit/s below 1 Mbit/s and
// Gbit/s from 1000 Mbit/s on.
enum class throughput_unit { automatic, kbit, mbit, gbit };

// The unit that a figure in Mbit/s is shown in: the one given, or for automatic the one
// it reads best in.
throughput_unit unit_for(double mbps, throughput_unit unit);
// What a figure in Mbit/s is multiplied by for the unit, and the unit's name ("Gbit/s").
double unit_scale(throughput_unit unit);
const char *unit_name(throughput_unit unit);

// "940.2 Mbit/s", "1.25 Gbit/s", "512.0 kbit/s" for a figure in Mbit/s.
std::string throughput_text(double mbps, throughput_unit unit);

// A limit set in milliseconds, said in whole seconds: "55 s" for 55000.
std::string whole_seconds_text(int ms);

// UTC time as ISO 8601 with milliseconds: "2025-03-01T12:00:00.250Z".
std::string iso_time(std::chrono::system_clock::time_point time);

// The columns that text takes on a terminal: escape sequences take none, and each
// UTF-8 character takes one.
std::size_t visible_width(std::string_view text);

// Text broken into lines of at most width columns, between words, each line after the
// first starting with indent spaces; a word longer than a line stays whole.
std::string wrap_words(std::string_view text, std::size_t width, std::size_t indent);

// A value the user gave, in single quotes, as the command's messages show it: "'5x'".
std::string quote(const std::string &text);

// A CSV field, quoted when it holds a comma, a quotation mark or a line break.
std::string csv_field(std::string_view text);

}  // namespace tarvik::cli

#endif
