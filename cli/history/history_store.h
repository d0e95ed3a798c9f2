// The history file: an SQLite database with one table of runs. It is checked before
// anything is written to it, so that a file that is not ours, or one made by a newer
// tarvik, is refused and left exactly as it was.
#ifndef TARVIK_CLI_HISTORY_STORE_H
#define TARVIK_CLI_HISTORY_STORE_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "history_row.h"
#include "sqlite_handle.h"

namespace tarvik::cli {

// The layout of the table, in PRAGMA user_version; a file with a higher one was made by a
// newer tarvik and is not touched.
inline constexpr std::int64_t HISTORY_SCHEMA_VERSION = 1;
// PRAGMA application_id of a tarvik history ("TRVK"), so that another program's
// database is told apart from ours.
inline constexpr std::int64_t HISTORY_APPLICATION_ID = 0x5452564b;
// How long a recorder waits for another one that is writing at the same time.
inline constexpr int HISTORY_BUSY_TIMEOUT_MS = 10000;

// Which runs to read: all of them by default.
struct history_filter {
  std::optional<std::string> since;   // this time or later, in the rows' time format
  std::optional<std::string> server;  // rows whose host or host:port is this
  std::optional<std::int64_t> limit;  // the newest this many
};

class history_store {
 public:
  // Opens path to add runs: makes its folder (mode 0700) and the file on first use, and
  // refuses a file that is not a tarvik history or has a newer layout, before writing.
  // Throws history_error.
  static history_store open_for_append(const std::string &path);
  // Opens a history to read, read-only (nothing in the file changes, in a read-only
  // folder and on a read-only file too), nothing when there is none yet (no file, or an
  // empty one); throws history_error for a file that is not a history this tarvik reads.
  static std::optional<history_store> open_for_reading(const std::string &path);

  // Adds the row in a transaction of its own; returns the row's id.
  std::int64_t append(const history_row &row);
  // The rows that the filter picks, oldest first.
  std::vector<history_row> select(const history_filter &filter) const;
  // The same rows given to take one at a time, oldest first, in memory that does not
  // grow with their number; stops early when take returns false.
  void each_row(const history_filter &filter,
                const std::function<bool(const history_row &)> &take) const;
  // The same runs' figures alone, oldest first.
  std::vector<run_figures> select_figures(const history_filter &filter) const;
  // The servers of the runs that the filter picks, each once.
  std::vector<std::string> servers(const history_filter &filter) const;

 private:
  explicit history_store(sqlite_connection connection) : db_(std::move(connection)) {}
  sqlite_connection db_;
};

}  // namespace tarvik::cli

#endif
