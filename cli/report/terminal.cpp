/*
 * Works out what a stream can show from its descriptor and the environment, and colours text to
 * match. detect_terminal asks first whether the stream is a terminal; colour, character set and
 * width are looked at only after that. paint goes by the colour flag found there, so callers need
 * no check of their own.
 */
#include "report/terminal.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tarvik::cli {
namespace {

bool env_set(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

// The locale that the C library would pick for characters, read from the environment
// in its order of precedence, without switching the process's locale.
bool locale_is_utf8() {
  // The first variable that is not empty decides, even against UTF-8: LC_ALL=C with
  // LANG=en_US.UTF-8 gives false.
  for (const char *name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char *value = std::getenv(name);
    if (value == nullptr || value[0] == '\0') continue;
    std::string lower(value);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
  }
  return false;
}

}  // namespace

std::string terminal_style::paint(std::string_view text, const char *code) const {
  if (!color) return std::string(text);
  return std::string("\x1b[") + code + "m" + std::string(text) + "\x1b[0m";
}

terminal_style detect_terminal(std::FILE *stream) {
  terminal_style style;
  int fd = fileno(stream);
  style.live = fd >= 0 && isatty(fd) == 1;
  if (!style.live) return style;
  const char *term = std::getenv("TERM");
  bool dumb = term != nullptr && std::string_view(term) == "dumb";
  style.color = !env_set("NO_COLOR") && !dumb;
  style.utf8 = locale_is_utf8();
  winsize size{};
  // A terminal that reports 0 columns keeps the default of 80.
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) style.columns = size.ws_col;
  return style;
}

}  // namespace tarvik::cli
