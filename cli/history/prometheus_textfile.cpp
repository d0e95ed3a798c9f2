#include "prometheus_textfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "record/text_format.h"
#include "sqlite_handle.h"

namespace tarvik::cli {
namespace {

struct metric {
  const char *name;
  const char *help;
};

// Base units, as Prometheus's naming conventions ask: bytes and seconds (a dashboard
// shows bits by a factor of 8, as it does for every network metric of node_exporter).
constexpr metric DOWNLOAD{"tarvik_download_bytes_per_second",
                          "Download throughput of the last tarvik run, in bytes per second."};
constexpr metric UPLOAD{"tarvik_upload_bytes_per_second",
                        "Upload throughput of the last tarvik run, in bytes per second."};
constexpr metric PING{"tarvik_ping_seconds",
                      "Mean time of a TCP connection set-up plus one request and reply."};
constexpr metric JITTER{"tarvik_jitter_seconds", "Jitter of the latency probes."};
constexpr metric LOADED{"tarvik_loaded_latency_seconds",
                        "Median request-to-reply time on a fresh connection while the "
                        "download or upload ran (direction), or before them (idle)."};
constexpr metric SUCCESS{"tarvik_run_success", "1 when every test of the last run passed, else 0."};
constexpr metric TIMESTAMP{"tarvik_run_timestamp_seconds",
                           "When the last run started, in seconds since 1970."};

// Mbit/s to bytes per second: a megabit is 1,000,000 bits.
constexpr double BYTES_PER_MBIT = 1e6 / 8.0;

struct sample {
  std::string labels;  // the extra labels after the server's, with their leading comma
  double value;
};

std::string format_value(double value) { return shortest_number(value); }

// The server and the labels of the samples go in as they are, so they must be escaped already. The
// HELP and TYPE lines are written even when samples is empty.
void add_metric(std::string &text, const metric &m, const std::string &server,
                const std::vector<sample> &samples) {
  text += "# HELP " + std::string(m.name) + " " + m.help + "\n";
  text += "# TYPE " + std::string(m.name) + " gauge\n";
  for (const sample &s : samples) {
    if (!std::isfinite(s.value)) continue;
    text += std::string(m.name) + "{server=\"" + server + "\"" + s.labels + "} " +
            format_value(s.value) + "\n";
  }
}

// An empty list stands for a figure that was not measured; a measured 0 still gives a sample. 80
// Mbit/s becomes 80 * 125,000 = 10,000,000 bytes per second, and 25 ms becomes 0.025 s.
std::vector<sample> scaled(const std::optional<double> &value, double scale) {
  if (!value) return {};
  return {{"", *value * scale}};
}

std::string quoted(const std::string &path) { return "'" + path + "'"; }

[[noreturn]] void fail(const std::string &what, const std::string &path, int error) {
  throw history_error(what + " " + quoted(path) + ": " + std::strerror(error));
}

void write_all(int fd, const std::string &text, const std::string &path) {
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text: if 600 of 1000 bytes went out, the next call starts at
    // offset 600 with 400 left. An interrupted call wrote nothing and is repeated.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot write", path, errno);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string prometheus_label_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so that the backslashes added here are not escaped in their turn.
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string render_prometheus_textfile(const history_row &run) {
  std::string server = prometheus_label_value(run.server);
  std::string text;
  add_metric(text, DOWNLOAD, server, scaled(run[history_figure::download_mbps], BYTES_PER_MBIT));
  add_metric(text, UPLOAD, server, scaled(run[history_figure::upload_mbps], BYTES_PER_MBIT));
  add_metric(text, PING, server, scaled(run[history_figure::ping_ms], 1e-3));
  add_metric(text, JITTER, server, scaled(run[history_figure::jitter_ms], 1e-3));
  std::vector<sample> loaded;
  const std::pair<const char *, history_figure> directions[] = {
      {"idle", history_figure::idle_rtt_ms},
      {"download", history_figure::download_loaded_ms},
      {"upload", history_figure::upload_loaded_ms}};
  for (const auto &[direction, f] : directions) {
    if (run[f]) loaded.push_back({",direction=\"" + std::string(direction) + "\"", *run[f] * 1e-3});
  }
  // The directions share one call because the format allows one HELP and one TYPE line per metric
  // name.
  add_metric(text, LOADED, server, loaded);
  // A cancelled run gives 0 like a failed one.
  add_metric(text, SUCCESS, server, {{"", run.status == "ok" ? 1.0 : 0.0}});
  add_metric(text, TIMESTAMP, server, {{"", run.unix_time}});
  return text;
}

void write_file_atomically(const std::string &path, const std::string &text) {
  std::filesystem::path target(path);
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  // A leading dot and no .prom at the end: the collector reads *.prom files only.
  std::string temporary = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkstemp puts the real name over the X's in temporary, which the rename and the clean-up then
  // use. Its own failure is raised outside the try block, as there is no file to remove yet.
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) fail("cannot make a temporary file in", folder.string(), errno);
  try {
    // Readable by the collector, which runs as another user; mkstemp makes it 0600.
    if (::fchmod(fd, 0644) != 0) fail("cannot set the mode of", temporary, errno);
    write_all(fd, text, temporary);
    // Synced before the rename, or a crash could leave the target's name on contents that never
    // reached the disk.
    if (::fsync(fd) != 0) fail("cannot write", temporary, errno);
    // The descriptor counts as gone even when close reports an error, so fd becomes -1 and the
    // handler does not close it a second time.
    if (::close(fd) != 0) {
      fd = -1;
      fail("cannot write", temporary, errno);
    }
    fd = -1;
    if (::rename(temporary.c_str(), path.c_str()) != 0) fail("cannot replace", path, errno);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  // The rename itself lasts once the folder is synced; a failure here loses nothing.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace tarvik::cli
