// Prints, for each failure of the library's catalogue, the macro that a message is
// recognised by and the kind the command gives it before it looks again, one
// "MACRO word" line a failure, in the catalogue's order: what the binding's test
// compares its own rule with.
#include <cstdio>

#include "network/library_failure.h"

int main() {
  using namespace tarvik::cli;
#define TARVIK_PRINT_ROW(NAME, word, match) \
  std::printf("%s %s\n", #match, error_kind_word(first_kind(library_failure_of(match))));
  TARVIK_FAILURES(TARVIK_PRINT_ROW)
#undef TARVIK_PRINT_ROW
  return 0;
}
