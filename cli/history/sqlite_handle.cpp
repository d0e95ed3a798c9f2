/*
 * Turns SQLite's C calls into calls that throw history_error with the connection's own message. A
 * statement is prepared in its constructor, given its values, stepped, and read column by column
 * after a step that returned true. It keeps a bare pointer to the connection for its error texts,
 * so the connection must outlive it.
 */
#include "sqlite_handle.h"

#include <climits>

namespace tarvik::cli {

std::string sqlite_message(sqlite3 *db) {
  // sqlite3_open_v2 leaves a null handle when it cannot allocate one, so there is no connection to
  // ask.
  if (db == nullptr) return "out of memory";
  std::string message = sqlite3_errmsg(db);
  int code = sqlite3_extended_errcode(db);
  // A full disk and a file that may not grow read alike in SQLite's words; say which.
  if (code == SQLITE_FULL) return "the disk is full";
  // The low byte of an extended code is its primary code: SQLITE_IOERR_WRITE is 778, and 778 &
  // 0xff is 10, SQLITE_IOERR.
  if ((code & 0xff) == SQLITE_IOERR) message += " (" + std::string(sqlite3_errstr(code)) + ")";
  return message;
}

sqlite_statement::sqlite_statement(sqlite3 *db, const char *sql) : db_(db) {
  sqlite3_stmt *stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    // stmt_ does not own the handle yet, so it is released by hand before the throw; finalizing
    // null does nothing.
    sqlite3_finalize(stmt);
    throw history_error(sqlite_message(db));
  }
  stmt_.reset(stmt);
}

void sqlite_statement::check_bind(int code) {
  if (code != SQLITE_OK) throw history_error(sqlite_message(db_));
}

sqlite_statement &sqlite_statement::bind(int index, std::int64_t value) {
  check_bind(sqlite3_bind_int64(stmt_.get(), index, value));
  return *this;
}

sqlite_statement &sqlite_statement::bind(int index, double value) {
  check_bind(sqlite3_bind_double(stmt_.get(), index, value));
  return *this;
}

sqlite_statement &sqlite_statement::bind(int index, std::string_view value) {
  // SQLite takes the length as an int, so the size is checked before the cast. SQLITE_TRANSIENT
  // makes SQLite copy the bytes, so the caller's text may go away after the call.
  if (value.size() > static_cast<std::size_t>(INT_MAX)) throw history_error("a text is too long");
  check_bind(sqlite3_bind_text(stmt_.get(), index, value.data(), static_cast<int>(value.size()),
                               SQLITE_TRANSIENT));
  return *this;
}

sqlite_statement &sqlite_statement::bind(int index, const std::optional<double> &value) {
  if (value) return bind(index, *value);
  check_bind(sqlite3_bind_null(stmt_.get(), index));
  return *this;
}

// Only nullopt becomes NULL; an empty string is bound as a text of length 0.
sqlite_statement &sqlite_statement::bind(int index, const std::optional<std::string> &value) {
  if (value) return bind(index, std::string_view(*value));
  check_bind(sqlite3_bind_null(stmt_.get(), index));
  return *this;
}

bool sqlite_statement::step() {
  int code = sqlite3_step(stmt_.get());
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  throw history_error(sqlite_message(db_));
}

void sqlite_statement::run() {
  while (step()) {
  }
}

bool sqlite_statement::is_null(int column) const {
  return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL;
}

// SQLite reads NULL as 0 here, so a caller that must tell them apart asks is_null first.
std::int64_t sqlite_statement::integer(int column) const {
  return sqlite3_column_int64(stmt_.get(), column);
}

double sqlite_statement::real(int column) const {
  return sqlite3_column_double(stmt_.get(), column);
}

std::optional<double> sqlite_statement::optional_real(int column) const {
  if (is_null(column)) return std::nullopt;
  return real(column);
}

std::string sqlite_statement::text(int column) const {
  // The text is fetched before its byte count, so that the count is for the UTF-8 form. It is
  // copied because SQLite's pointer does not outlast the next step.
  const unsigned char *value = sqlite3_column_text(stmt_.get(), column);
  if (value == nullptr) return {};
  return std::string(reinterpret_cast<const char *>(value),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column)));
}

std::optional<std::string> sqlite_statement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

sqlite_connection::sqlite_connection(const std::string &path, int flags) {
  sqlite3 *db = nullptr;
  int code = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // A failed open can still return a handle. Owning it before the check gets it closed when the
  // constructor throws, after its message was read.
  db_.reset(db);
  if (code != SQLITE_OK) throw history_error(sqlite_message(db));
  // Extended codes tell a full disk from other write failures.
  sqlite3_extended_result_codes(db, 1);
}

std::int64_t sqlite_connection::number(const char *sql) const {
  sqlite_statement stmt = prepare(sql);
  if (!stmt.step()) throw history_error(std::string("no answer to ") + sql);
  return stmt.integer(0);
}

}  // namespace tarvik::cli
