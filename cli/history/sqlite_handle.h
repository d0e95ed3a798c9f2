// A thin owner of an SQLite connection and of its prepared statements. Every statement
// of the history is a constant text prepared once and given its values through bind
// calls, so no value ever becomes part of the SQL.
#ifndef TARVIK_CLI_HISTORY_SQLITE_HANDLE_H
#define TARVIK_CLI_HISTORY_SQLITE_HANDLE_H

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvik::cli {

// A failure of the history file, in words for the person who runs the command.
struct history_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class sqlite_statement {
 public:
  sqlite_statement(sqlite3 *db, const char *sql);

  // Values by the position of their '?' in the SQL, counted from 1.
  sqlite_statement &bind(int index, std::int64_t value);
  sqlite_statement &bind(int index, double value);
  sqlite_statement &bind(int index, std::string_view value);
  sqlite_statement &bind(int index, const std::string &value) {
    return bind(index, std::string_view(value));
  }
  sqlite_statement &bind(int index, const std::optional<double> &value);
  sqlite_statement &bind(int index, const std::optional<std::string> &value);

  // One step: true when a row is there to read, false when the statement is done.
  bool step();
  // Steps to the end, for a statement that returns no rows.
  void run();

  bool is_null(int column) const;
  std::int64_t integer(int column) const;
  double real(int column) const;
  std::optional<double> optional_real(int column) const;
  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;

 private:
  struct finalizer {
    void operator()(sqlite3_stmt *stmt) const { sqlite3_finalize(stmt); }
  };
  void check_bind(int code);
  sqlite3 *db_;
  std::unique_ptr<sqlite3_stmt, finalizer> stmt_;
};

class sqlite_connection {
 public:
  // flags as for sqlite3_open_v2; throws history_error when the file cannot be opened.
  sqlite_connection(const std::string &path, int flags);

  sqlite3 *get() const { return db_.get(); }
  sqlite_statement prepare(const char *sql) const { return sqlite_statement(db_.get(), sql); }
  // A statement that returns no rows, prepared and stepped to its end.
  void run(const char *sql) const { prepare(sql).run(); }
  // The first column of the first row of a statement that returns one number.
  std::int64_t number(const char *sql) const;

 private:
  struct closer {
    void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
  };
  std::unique_ptr<sqlite3, closer> db_;
};

// SQLite's words for the connection's last error, with its extended code named when the
// words alone are vague ("disk I/O error").
std::string sqlite_message(sqlite3 *db);

}  // namespace tarvik::cli

#endif
