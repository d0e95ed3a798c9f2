#include "recording_options.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace tarvik::cli {
namespace {

// A HOME that is unset or not absolute is passed over for the user's entry in the password
// database; the root folder is the last resort.
std::string home_folder() {
  const char *home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  const passwd *entry = ::getpwuid(::getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "/";
}

}  // namespace

// With XDG_STATE_HOME unset, empty or relative and HOME=/home/u, this gives
// /home/u/.local/state/tarvik/history.db.
std::string default_history_file() {
  const char *state = std::getenv("XDG_STATE_HOME");
  std::filesystem::path folder = state != nullptr && state[0] == '/'
                                     ? std::filesystem::path(state)
                                     : std::filesystem::path(home_folder()) / ".local" / "state";
  return (folder / "tarvik" / "history.db").string();
}

}  // namespace tarvik::cli
