#include "history_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

namespace tarvik::cli {
namespace {

constexpr const char *CREATE_TABLE = R"(CREATE TABLE runs (
  id INTEGER PRIMARY KEY,
  time TEXT NOT NULL,
  finished TEXT NOT NULL,
  server TEXT NOT NULL,
  host TEXT NOT NULL,
  port INTEGER NOT NULL,
  address TEXT NOT NULL,
  local INTEGER NOT NULL,
  run INTEGER NOT NULL,
  runs INTEGER NOT NULL,
  status TEXT NOT NULL,
  failed_test TEXT,
  error TEXT,
  cause TEXT,
  error_kind TEXT,
  ping_ms REAL,
  jitter_ms REAL,
  download_mbps REAL,
  upload_mbps REAL,
  idle_rtt_ms REAL,
  download_loaded_ms REAL,
  download_loaded_p90_ms REAL,
  upload_loaded_ms REAL,
  upload_loaded_p90_ms REAL,
  grade TEXT,
  version TEXT NOT NULL
))";

// The JSON record of each run, by the id of its row: kept apart so that the rows that a
// history reads stay small (a record is a few times larger than its row).
constexpr const char *CREATE_RECORDS = R"(CREATE TABLE records (
  id INTEGER PRIMARY KEY REFERENCES runs(id),
  record TEXT NOT NULL
))";

// The history is read by time; the server filter then looks at the rows of the period.
constexpr const char *CREATE_INDEX = "CREATE INDEX runs_by_time ON runs(time)";

constexpr const char *INSERT_ROW = R"(INSERT INTO runs (
  time, finished, server, host, port, address, local, run, runs, status, failed_test, error,
  cause, error_kind, ping_ms, jitter_ms, download_mbps, upload_mbps, idle_rtt_ms,
  download_loaded_ms, download_loaded_p90_ms, upload_loaded_ms, upload_loaded_p90_ms, grade,
  version)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19,
  ?20, ?21, ?22, ?23, ?24, ?25))";

constexpr const char *INSERT_RECORD = "INSERT INTO records (id, record) VALUES (?1, ?2)";

// The rows that the filter picks, oldest first, from the row (?3, ?4) on: walked along
// the index of times, whose entries are in the order of (time, id), one row at a time.
constexpr const char *SELECT_ROWS = R"(SELECT id, time, (julianday(time) - 2440587.5) * 86400.0,
  finished, server, host, port, address, local, run, runs, status, failed_test, error, cause,
  error_kind, ping_ms, jitter_ms, download_mbps, upload_mbps, idle_rtt_ms, download_loaded_ms,
  download_loaded_p90_ms, upload_loaded_ms, upload_loaded_p90_ms, grade, version
FROM runs
WHERE time >= ?1 AND (?2 IS NULL OR host = ?2 OR server = ?2) AND (time, id) >= (?3, ?4)
ORDER BY time, id)";

// The oldest of the newest ?3 + 1 rows that the filter picks: where a limited choice
// starts. No row when the filter picks no more than that.
constexpr const char *SELECT_FIRST_OF_NEWEST = R"(SELECT time, id FROM runs
WHERE time >= ?1 AND (?2 IS NULL OR host = ?2 OR server = ?2)
ORDER BY time DESC, id DESC
LIMIT 1 OFFSET ?3)";

constexpr int FIRST_FIGURE_COLUMN = 16;

// The figures of the runs in the file's own order, which the caller sorts by time:
// without a limit, walking the table is quicker than walking the index of times and
// looking each row up. ?3 is the time before every run's ("") when there is no period.
constexpr const char *SELECT_ALL_FIGURES =
    R"(SELECT (julianday(time) - 2440587.5) * 86400.0, status,
  server, ping_ms, jitter_ms, download_mbps, upload_mbps, idle_rtt_ms, download_loaded_ms,
  download_loaded_p90_ms, upload_loaded_ms, upload_loaded_p90_ms
FROM runs NOT INDEXED
WHERE +time >= ?1 AND (?2 IS NULL OR host = ?2 OR server = ?2))";

// The figures of the newest ?3 runs, or of a period, through the index of times.
constexpr const char *SELECT_FIGURES = R"(SELECT (julianday(time) - 2440587.5) * 86400.0, status,
  server, ping_ms, jitter_ms, download_mbps, upload_mbps, idle_rtt_ms, download_loaded_ms,
  download_loaded_p90_ms, upload_loaded_ms, upload_loaded_p90_ms
FROM runs
WHERE time >= ?1 AND (?2 IS NULL OR host = ?2 OR server = ?2)
ORDER BY time DESC, id DESC
LIMIT ?3)";

// The servers of the same runs; with a limit, of the newest ones.
constexpr const char *SELECT_SERVERS = R"(SELECT DISTINCT server FROM (SELECT server FROM runs
  WHERE time >= ?1 AND (?2 IS NULL OR host = ?2 OR server = ?2)
  ORDER BY time DESC, id DESC
  LIMIT ?3)
ORDER BY server)";

constexpr const char *SELECT_ALL_SERVERS = R"(SELECT DISTINCT server FROM runs NOT INDEXED
WHERE +time >= ?1 AND (?2 IS NULL OR host = ?2 OR server = ?2)
ORDER BY server)";

// Most histories hold one server: the first and the last name say so without sorting
// out every distinct one.
constexpr const char *SELECT_SERVER_RANGE = R"(SELECT min(server), max(server) FROM runs NOT INDEXED
WHERE +time >= ?1 AND (?2 IS NULL OR host = ?2 OR server = ?2))";

std::string quoted(const std::string &path) { return "'" + path + "'"; }

// The folders up to the file, each one made with mode 0700 as the XDG rules ask for
// the state folder; folders that exist are left as they are.
void make_folders(const std::filesystem::path &folder) {
  if (folder.empty()) return;
  std::error_code error;
  if (std::filesystem::is_directory(folder, error)) return;
  make_folders(folder.parent_path());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw history_error("cannot make the folder " + quoted(folder.string()) + ": " +
                        std::strerror(errno));
}

enum class file_state { missing, empty, database };

// The 100 bytes at the start of every SQLite database; the numbers in it are big-endian.
constexpr std::size_t HEADER_SIZE = 100;
constexpr std::size_t SCHEMA_COOKIE_AT = 40;
constexpr std::size_t USER_VERSION_AT = 60;
constexpr std::size_t APPLICATION_ID_AT = 68;

std::int64_t header_number(const unsigned char *header, std::size_t at) {
  std::uint32_t value = (std::uint32_t{header[at]} << 24) | (std::uint32_t{header[at + 1]} << 16) |
                        (std::uint32_t{header[at + 2]} << 8) | std::uint32_t{header[at + 3]};
  return static_cast<std::int32_t>(value);
}

// What is at path, judged from its header with plain reads, before SQLite opens it (even
// a read-only connection may add files beside a database): nothing, an empty file
// (which SQLite takes as an empty database), or a tarvik history that this tarvik knows.
// Anything else is refused. The header may lag behind a log that was not yet copied
// back; the check inside the first transaction covers that.
file_state inspect_file(const std::string &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return file_state::missing;
    throw history_error("cannot read " + quoted(path) + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) throw history_error(quoted(path) + " is not a regular file");
  if (st.st_size == 0) return file_state::empty;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw history_error("cannot read " + quoted(path) + ": " + std::strerror(errno));
  unsigned char header[HEADER_SIZE] = {};
  ssize_t got = ::read(fd, header, sizeof header);
  ::close(fd);
  static const char MAGIC[16] = "SQLite format 3";  // with its final NUL, 16 bytes
  if (got != static_cast<ssize_t>(sizeof header) || std::memcmp(header, MAGIC, sizeof MAGIC) != 0)
    throw history_error(quoted(path) + " is not an SQLite database");
  std::int64_t application = header_number(header, APPLICATION_ID_AT);
  std::int64_t version = header_number(header, USER_VERSION_AT);
  bool has_schema = header_number(header, SCHEMA_COOKIE_AT) != 0;
  if (application != HISTORY_APPLICATION_ID && (application != 0 || has_schema || version != 0))
    throw history_error(quoted(path) + " is an SQLite database of another program");
  if (version > HISTORY_SCHEMA_VERSION) {
    throw history_error(quoted(path) + " was made by a newer tarvik (history layout " +
                        std::to_string(version) + "; this tarvik knows up to " +
                        std::to_string(HISTORY_SCHEMA_VERSION) + ")");
  }
  return file_state::database;
}

// A URI for SQLite of a file name: the characters that a URI gives a meaning are
// written as %XX.
std::string file_uri(const std::string &path) {
  // An absolute name goes after an empty authority, so that "//x" stays a path.
  std::string uri = path.starts_with('/') ? "file://" : "file:";
  for (unsigned char c : path) {
    if (c == '%' || c == '?' || c == '#' || c <= ' ' || c >= 0x7f) {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      uri += escaped;
    } else {
      uri += static_cast<char>(c);
    }
  }
  return uri;
}

bool exists(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// How a history is opened to read, always read-only. A reader of a file in write-ahead
// mode shares the index of the log (the -shm file beside it) with the writers, and
// makes it when it is missing. Where the folder cannot take new files and that index is
// missing, the file is opened as immutable, which looks at the file alone and takes no
// lock: no recorder can write there either. A log that is there then is left unread.
struct reading_mode {
  std::string name;           // what sqlite3_open_v2 is given, a URI
  bool log_left_out = false;  // a log with runs in it is not read
};

reading_mode reading_mode_for(const std::string &path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  const bool folder_writable = ::access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) == 0;
  const std::string log = path + "-wal";
  if (folder_writable || (exists(log) && exists(path + "-shm")))
    return {file_uri(path) + "?mode=ro"};
  struct stat st {};
  bool log_has_runs = ::stat(log.c_str(), &st) == 0 && st.st_size > 0;
  return {file_uri(path) + "?immutable=1", log_has_runs};
}

// Rolls back a transaction that did not reach its commit.
class transaction {
 public:
  explicit transaction(const sqlite_connection &db) : db_(db) { db_.run("BEGIN IMMEDIATE"); }
  ~transaction() {
    if (!open_) return;
    try {
      db_.run("ROLLBACK");
    } catch (...) {
      // The connection is closed next, which rolls back whatever is still open.
    }
  }
  transaction(const transaction &) = delete;
  transaction &operator=(const transaction &) = delete;
  void commit() {
    db_.run("COMMIT");
    open_ = false;
  }

 private:
  const sqlite_connection &db_;
  bool open_ = true;
};

void create_layout(const sqlite_connection &db) {
  db.run(CREATE_TABLE);
  db.run(CREATE_RECORDS);
  db.run(CREATE_INDEX);
  db.run("PRAGMA application_id = 1414682187");  // HISTORY_APPLICATION_ID
  db.run("PRAGMA user_version = 1");             // HISTORY_SCHEMA_VERSION
}

static_assert(HISTORY_APPLICATION_ID == 1414682187 && HISTORY_SCHEMA_VERSION == 1,
              "the PRAGMA texts of create_layout say the same numbers");

history_row read_row(const sqlite_statement &stmt) {
  history_row row;
  row.id = stmt.integer(0);
  row.time = stmt.text(1);
  row.unix_time = stmt.real(2);
  row.finished = stmt.text(3);
  row.server = stmt.text(4);
  row.host = stmt.text(5);
  row.port = stmt.integer(6);
  row.address = stmt.text(7);
  row.local = stmt.integer(8) != 0;
  row.run = stmt.integer(9);
  row.runs = stmt.integer(10);
  row.status = stmt.text(11);
  row.failed_test = stmt.optional_text(12);
  row.error = stmt.optional_text(13);
  row.cause = stmt.optional_text(14);
  row.error_kind = stmt.optional_text(15);
  int column = FIRST_FIGURE_COLUMN;
  for (history_figure f : ALL_HISTORY_FIGURES) row[f] = stmt.optional_real(column++);
  row.grade = stmt.optional_text(column++);
  row.version = stmt.text(column);
  return row;
}

// The figures read for a history filter, oldest first. The whole table is read in the
// file's order, nearly always the order of time already, and sorted stably only when it
// is not (runs of the same time stay in the order they were added); a chosen part is
// read newest first, for its limit, and turned round.
void in_time_order(std::vector<run_figures> &rows, bool everything) {
  auto earlier = [](const run_figures &a, const run_figures &b) {
    return a.unix_time < b.unix_time;
  };
  if (!everything) {
    std::reverse(rows.begin(), rows.end());
  } else if (!std::is_sorted(rows.begin(), rows.end(), earlier)) {
    std::stable_sort(rows.begin(), rows.end(), earlier);
  }
}

// Turns write-ahead logging on. A new file is turned by the first recorder to take it
// alone, and SQLite answers a recorder that meets another one half-way through that
// with "database is locked" at once, without its busy handler: several recorders
// making the file at once then wait here, within the same time-out as for any lock.
// Once the file is in WAL mode the statement changes nothing and takes no lock.
void use_write_ahead_log(const sqlite_connection &db) {
  using steady = std::chrono::steady_clock;
  const steady::time_point give_up =
      steady::now() + std::chrono::milliseconds(HISTORY_BUSY_TIMEOUT_MS);
  for (;;) {
    int code = sqlite3_exec(db.get(), "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    if (code == SQLITE_OK) return;
    if ((code & 0xff) != SQLITE_BUSY || steady::now() >= give_up)
      throw history_error(sqlite3_errmsg(db.get()));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

const char *history_figure_key(history_figure f) {
  switch (f) {
    case history_figure::ping_ms:
      return "ping_ms";
    case history_figure::jitter_ms:
      return "jitter_ms";
    case history_figure::download_mbps:
      return "download_mbps";
    case history_figure::upload_mbps:
      return "upload_mbps";
    case history_figure::idle_rtt_ms:
      return "idle_rtt_ms";
    case history_figure::download_loaded_ms:
      return "download_loaded_ms";
    case history_figure::download_loaded_p90_ms:
      return "download_loaded_p90_ms";
    case history_figure::upload_loaded_ms:
      return "upload_loaded_ms";
    case history_figure::upload_loaded_p90_ms:
      return "upload_loaded_p90_ms";
  }
  return "?";
}

history_store history_store::open_for_append(const std::string &path) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  make_folders(folder);
  inspect_file(path);
  // SQLite keeps its log files beside the file, so the folder must take new files even
  // when the file is there; said here in the system's words, before anything is written.
  const std::string where = folder.empty() ? "." : folder.string();
  if (::access(where.c_str(), W_OK | X_OK) != 0)
    throw history_error("cannot write in the folder " + quoted(where) + ": " +
                        std::strerror(errno));
  try {
    // One thread uses the connection, so SQLite's own locks around each call are not needed.
    sqlite_connection db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    sqlite3_busy_timeout(db.get(), HISTORY_BUSY_TIMEOUT_MS);
    // Write-ahead logging lets a reader and a writer work at once; a commit then waits
    // for the log alone, and the file stays whole if the machine stops.
    use_write_ahead_log(db);
    db.run("PRAGMA synchronous = NORMAL");
    return history_store(std::move(db));
  } catch (const history_error &e) {
    throw history_error(quoted(path) + ": " + e.what());
  }
}

std::optional<history_store> history_store::open_for_reading(const std::string &path) {
  if (inspect_file(path) != file_state::database) return std::nullopt;
  try {
    reading_mode mode = reading_mode_for(path);
    if (mode.log_left_out) {
      std::fprintf(stderr,
                   "tarvik history: the runs in %s that were not yet moved into the file are "
                   "left out: its folder cannot be written, so SQLite cannot read that log\n",
                   quoted(path + "-wal").c_str());
    }
    // One thread uses the connection, so SQLite's own locks around each call are not needed.
    sqlite_connection db(mode.name, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    sqlite3_busy_timeout(db.get(), HISTORY_BUSY_TIMEOUT_MS);
    return history_store(std::move(db));
  } catch (const history_error &e) {
    throw history_error(quoted(path) + ": " + e.what());
  }
}

std::int64_t history_store::append(const history_row &row) {
  transaction work(db_);
  // Read again inside the transaction: another recorder may have made the layout since
  // the check, or a newer tarvik may have changed it.
  std::int64_t version = db_.number("PRAGMA user_version");
  if (version > HISTORY_SCHEMA_VERSION)
    throw history_error("the history was changed by a newer tarvik (layout " +
                        std::to_string(version) + ")");
  if (version == 0) {
    if (db_.number("PRAGMA application_id") != 0 ||
        db_.number("SELECT count(*) FROM sqlite_schema") != 0)
      throw history_error("the file is an SQLite database of another program");
    create_layout(db_);
  }
  sqlite_statement insert = db_.prepare(INSERT_ROW);
  insert.bind(1, row.time).bind(2, row.finished).bind(3, row.server).bind(4, row.host);
  insert.bind(5, row.port).bind(6, row.address).bind(7, std::int64_t{row.local ? 1 : 0});
  insert.bind(8, row.run).bind(9, row.runs).bind(10, row.status).bind(11, row.failed_test);
  insert.bind(12, row.error).bind(13, row.cause).bind(14, row.error_kind);
  int index = 15;
  for (history_figure f : ALL_HISTORY_FIGURES) insert.bind(index++, row[f]);
  insert.bind(index, row.grade).bind(index + 1, row.version);
  insert.run();
  std::int64_t id = sqlite3_last_insert_rowid(db_.get());
  db_.prepare(INSERT_RECORD).bind(1, id).bind(2, row.record).run();
  work.commit();
  return id;
}

std::vector<run_figures> history_store::select_figures(const history_filter &filter) const {
  bool everything = !filter.since && !filter.limit;
  sqlite_statement query = db_.prepare(everything ? SELECT_ALL_FIGURES : SELECT_FIGURES);
  query.bind(1, filter.since.value_or("")).bind(2, filter.server);
  if (!everything) query.bind(3, filter.limit.value_or(-1));
  std::vector<run_figures> rows;
  rows.reserve(everything ? static_cast<std::size_t>(db_.number("SELECT max(rowid) FROM runs"))
                          : 0);
  while (query.step()) {
    run_figures &row = rows.emplace_back();
    row.unix_time = query.real(0);
    row.status = query.text(1);
    row.server = query.text(2);
    int column = 3;
    for (history_figure f : ALL_HISTORY_FIGURES) row[f] = query.optional_real(column++);
  }
  in_time_order(rows, everything);
  return rows;
}

std::vector<std::string> history_store::servers(const history_filter &filter) const {
  bool everything = !filter.since && !filter.limit;
  if (everything) {
    sqlite_statement range = db_.prepare(SELECT_SERVER_RANGE);
    range.bind(1, std::string_view("")).bind(2, filter.server);
    if (range.step() && !range.is_null(0) && range.text(0) == range.text(1)) return {range.text(0)};
  }
  sqlite_statement query = db_.prepare(everything ? SELECT_ALL_SERVERS : SELECT_SERVERS);
  query.bind(1, filter.since.value_or("")).bind(2, filter.server);
  if (!everything) query.bind(3, filter.limit.value_or(-1));
  std::vector<std::string> names;
  while (query.step()) names.push_back(query.text(0));
  return names;
}

void history_store::each_row(const history_filter &filter,
                             const std::function<bool(const history_row &)> &take) const {
  std::string from_time;
  std::int64_t from_id = 0;
  if (filter.limit) {
    sqlite_statement first = db_.prepare(SELECT_FIRST_OF_NEWEST);
    first.bind(1, filter.since.value_or("")).bind(2, filter.server).bind(3, *filter.limit - 1);
    if (first.step()) {
      from_time = first.text(0);
      from_id = first.integer(1);
    }
  }
  sqlite_statement query = db_.prepare(SELECT_ROWS);
  query.bind(1, filter.since.value_or("")).bind(2, filter.server);
  query.bind(3, from_time).bind(4, from_id);
  while (query.step()) {
    if (!take(read_row(query))) return;
  }
}

std::vector<history_row> history_store::select(const history_filter &filter) const {
  std::vector<history_row> rows;
  each_row(filter, [&rows](const history_row &row) {
    rows.push_back(row);
    return true;
  });
  return rows;
}

}  // namespace tarvik::cli
