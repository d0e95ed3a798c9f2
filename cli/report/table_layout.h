// A table of text laid out for a width: each column as wide as its widest cell, two
// spaces apart; where the table is too wide, the columns that may be shortened are cut
// first (a text column ends in an ellipsis), then whole columns are left out in a fixed
// order. A number is never cut or broken over two lines.
#ifndef TARVIK_CLI_REPORT_TABLE_LAYOUT_H
#define TARVIK_CLI_REPORT_TABLE_LAYOUT_H

#include <cstddef>
#include <string>
#include <vector>

namespace tarvik::cli {

struct table_column {
  std::string title;
  std::string unit;  // a second header line, under the title ("Mbit/s"); may be empty
  std::vector<std::string> cells;
  bool right = true;  // numbers stand to the right, text to the left
  // The order in which columns are left out: the highest first; 0 is never left out.
  int drop_rank = 0;
  // A text column may be cut to this many columns (0: never cut).
  std::size_t cut_to = 0;
};

struct table_text {
  std::string text;          // the header lines and a line per row, each ending in '\n'
  std::size_t left_out = 0;  // how many columns did not fit
};

// The columns' cells are the rows, the same number in each. ellipsis ends a cut text
// ("…" where the terminal shows UTF-8).
table_text lay_out_table(std::vector<table_column> columns, std::size_t width,
                         const char *ellipsis);

// text cut to width columns, ending in the ellipsis when it was cut.
std::string cut_text(const std::string &text, std::size_t width, const char *ellipsis);

// The width that a table written to stream should fit: COLUMNS when it is set to a
// number, else the terminal's when stream is one, else 80.
std::size_t table_width(std::FILE *stream);

}  // namespace tarvik::cli

#endif
