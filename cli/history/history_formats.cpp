#include "history_formats.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "report/run_json.h"
#include "report/text_format.h"

namespace tarvik::cli {
namespace {

// The columns of the table: the figures that people compare from run to run.
struct table_column {
  history_figure figure;
  const char *title;
};
constexpr table_column TABLE_COLUMNS[] = {
    {history_figure::ping_ms, "Ping ms"},
    {history_figure::jitter_ms, "Jitter ms"},
    {history_figure::download_mbps, "Down Mbit/s"},
    {history_figure::upload_mbps, "Up Mbit/s"},
    {history_figure::idle_rtt_ms, "Idle ms"},
    {history_figure::download_loaded_ms, "Down load ms"},
    {history_figure::upload_loaded_ms, "Up load ms"},
};
constexpr int FIGURE_WIDTH = 13;
constexpr std::size_t MAX_SERVER_WIDTH = 40;

// The summary's lines, with the unit of each figure.
struct summary_line {
  history_figure figure;
  const char *title;
};
constexpr summary_line SUMMARY_LINES[] = {
    {history_figure::ping_ms, "Ping (ms)"},
    {history_figure::jitter_ms, "Jitter (ms)"},
    {history_figure::download_mbps, "Download (Mbit/s)"},
    {history_figure::upload_mbps, "Upload (Mbit/s)"},
    {history_figure::idle_rtt_ms, "Idle round trip (ms)"},
    {history_figure::download_loaded_ms, "Loaded, download (ms)"},
    {history_figure::download_loaded_p90_ms, "  its 90th pct (ms)"},
    {history_figure::upload_loaded_ms, "Loaded, upload (ms)"},
    {history_figure::upload_loaded_p90_ms, "  its 90th pct (ms)"},
};

// "2026-12-25T20:40:02.123Z" as "2026-12-25 20:40:02" for the table.
std::string table_time(const std::string &time) {
  std::string text = time.substr(0, 19);
  if (text.size() > 10) text[10] = ' ';
  return text;
}

void append_padded(std::string &out, const std::string &text, std::size_t width, bool right) {
  std::string cut = text.size() > width ? text.substr(0, width) : text;
  std::string pad(width - cut.size(), ' ');
  out += right ? pad + cut : cut + pad;
}

std::string figure_text(const std::optional<double> &value) {
  return value ? readable_number(*value) : "-";
}

std::string share_text(std::size_t part, std::size_t whole) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f%%",
                whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return buffer;
}

void append_summary(std::string &out, const history_summary &summary) {
  out += "\n" + std::to_string(summary.runs) + (summary.runs == 1 ? " run" : " runs") +
         " from " + table_time(unix_time_text(summary.first_time)) + " to " +
         table_time(unix_time_text(summary.last_time)) +
         " UTC: " + std::to_string(summary.failed) + " failed (" +
         share_text(summary.failed, summary.runs) + ")";
  if (summary.cancelled > 0) out += ", " + std::to_string(summary.cancelled) + " cancelled";
  out += "\n";
  std::string header;
  append_padded(header, "", 24, false);
  for (const char *title : {"median", "10th pct", "90th pct", "runs"})
    append_padded(header, title, 11, true);
  out += header + "\n";
  for (const summary_line &line : SUMMARY_LINES) {
    const std::optional<figure_percentiles> &p = summary[line.figure];
    if (!p) continue;
    std::string text;
    append_padded(text, line.title, 24, false);
    append_padded(text, readable_number(p->median), 11, true);
    append_padded(text, readable_number(p->p10), 11, true);
    append_padded(text, readable_number(p->p90), 11, true);
    append_padded(text, std::to_string(p->samples), 11, true);
    out += text + "\n";
  }
}

yyjson_mut_val *optional_text(yyjson_mut_doc *doc, const std::optional<std::string> &value) {
  return value ? yyjson_mut_strncpy(doc, value->data(), value->size()) : yyjson_mut_null(doc);
}

yyjson_mut_val *text(yyjson_mut_doc *doc, const std::string &value) {
  return yyjson_mut_strncpy(doc, value.data(), value.size());
}

// A member of an object made here, whose keys are each added once: added without the
// look for an earlier one that set_member makes, which a long history would pay per key.
void add(yyjson_mut_doc *doc, yyjson_mut_val *obj, const char *key, yyjson_mut_val *val) {
  yyjson_mut_obj_add(obj, yyjson_mut_str(doc, key), val);
}

yyjson_mut_val *row_object(yyjson_mut_doc *doc, const history_row &row) {
  yyjson_mut_val *obj = yyjson_mut_obj(doc);
  add(doc, obj, "id", yyjson_mut_sint(doc, row.id));
  add(doc, obj, "time", text(doc, row.time));
  add(doc, obj, "finished", text(doc, row.finished));
  add(doc, obj, "server", text(doc, row.server));
  add(doc, obj, "host", text(doc, row.host));
  add(doc, obj, "port", yyjson_mut_sint(doc, row.port));
  add(doc, obj, "address", text(doc, row.address));
  add(doc, obj, "local", yyjson_mut_bool(doc, row.local));
  add(doc, obj, "run", yyjson_mut_sint(doc, row.run));
  add(doc, obj, "runs", yyjson_mut_sint(doc, row.runs));
  add(doc, obj, "status", text(doc, row.status));
  add(doc, obj, "failed_test", optional_text(doc, row.failed_test));
  add(doc, obj, "error", optional_text(doc, row.error));
  add(doc, obj, "cause", optional_text(doc, row.cause));
  add(doc, obj, "error_kind", optional_text(doc, row.error_kind));
  for (history_figure f : ALL_HISTORY_FIGURES) {
    add(doc, obj, history_figure_key(f),
               row[f] ? yyjson_mut_real(doc, *row[f]) : yyjson_mut_null(doc));
  }
  add(doc, obj, "grade", optional_text(doc, row.grade));
  add(doc, obj, "version", text(doc, row.version));
  return obj;
}

yyjson_mut_val *summary_json(yyjson_mut_doc *doc, const history_summary &summary) {
  bool any = summary.runs > 0;
  yyjson_mut_val *obj = yyjson_mut_obj(doc);
  set_member(doc, obj, "runs", yyjson_mut_uint(doc, summary.runs));
  set_member(doc, obj, "failed", yyjson_mut_uint(doc, summary.failed));
  set_member(doc, obj, "failed_share", yyjson_mut_real(doc, summary.failed_share()));
  set_member(doc, obj, "cancelled", yyjson_mut_uint(doc, summary.cancelled));
  set_member(doc, obj, "first",
             any ? text(doc, unix_time_text(summary.first_time)) : yyjson_mut_null(doc));
  set_member(doc, obj, "last",
             any ? text(doc, unix_time_text(summary.last_time)) : yyjson_mut_null(doc));
  for (history_figure f : ALL_HISTORY_FIGURES) {
    const std::optional<figure_percentiles> &p = summary[f];
    if (!p) {
      set_member(doc, obj, history_figure_key(f), yyjson_mut_null(doc));
      continue;
    }
    yyjson_mut_val *item = yyjson_mut_obj(doc);
    set_member(doc, item, "median", yyjson_mut_real(doc, p->median));
    set_member(doc, item, "p10", yyjson_mut_real(doc, p->p10));
    set_member(doc, item, "p90", yyjson_mut_real(doc, p->p90));
    set_member(doc, item, "samples", yyjson_mut_uint(doc, p->samples));
    set_member(doc, obj, history_figure_key(f), item);
  }
  return obj;
}

std::string optional_field(const std::optional<std::string> &value) {
  return value ? csv_field(*value) : "";
}

}  // namespace

std::string unix_time_text(double seconds) {
  auto since_epoch = std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<double>(seconds));
  return iso_time(std::chrono::system_clock::time_point(since_epoch));
}

std::string history_table(const std::vector<history_row> &rows, const history_summary &summary) {
  if (rows.empty()) return "No runs recorded for this choice.\n";
  std::size_t server_width = std::string("Server").size();
  for (const history_row &row : rows) server_width = std::max(server_width, row.server.size());
  server_width = std::min(server_width, MAX_SERVER_WIDTH);

  std::string out;
  if (summary.runs > rows.size()) {
    out += "(" + std::to_string(summary.runs - rows.size()) +
           " earlier runs are in the summary below, not in the table: --limit N shows N, "
           "-f csv lists all)\n";
  }
  std::string header;
  append_padded(header, "Time (UTC)", 21, false);
  append_padded(header, "Server", server_width + 2, false);
  append_padded(header, "Status", 11, false);
  for (const table_column &c : TABLE_COLUMNS) append_padded(header, c.title, FIGURE_WIDTH, true);
  out += header + "  Grade\n";
  for (const history_row &row : rows) {
    append_padded(out, table_time(row.time), 21, false);
    append_padded(out, row.server, server_width + 2, false);
    append_padded(out, row.status, 11, false);
    for (const table_column &c : TABLE_COLUMNS)
      append_padded(out, figure_text(row[c.figure]), FIGURE_WIDTH, true);
    out += "  " + row.grade.value_or("-") + "\n";
  }
  append_summary(out, summary);
  return out;
}

namespace {

// text with indent put before each of its lines but the first.
std::string indented(const std::string &text, std::string_view indent) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t from = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', from)) {
    out.append(text, from, end + 1 - from);
    out += indent;
    from = end + 1;
  }
  out.append(text, from);
  return out;
}

}  // namespace

std::string history_json_start() { return "{\n  \"runs\": ["; }

std::string history_json_row(const history_row &row, bool first) {
  json_document doc = new_json_document();
  return std::string(first ? "\n    " : ",\n    ") +
         indented(write_json(doc.get(), row_object(doc.get(), row), true), "    ");
}

std::string history_json_end(const history_summary &summary, bool any_rows) {
  json_document doc = new_json_document();
  return std::string(any_rows ? "\n  ]" : "]") + ",\n  \"summary\": " +
         indented(write_json(doc.get(), summary_json(doc.get(), summary), true), "  ") + "\n}\n";
}

std::string history_csv_header() {
  std::string out = "id,time,server,status";
  for (history_figure f : ALL_HISTORY_FIGURES) out += std::string(",") + history_figure_key(f);
  return out + ",grade,failed_test,error,cause,error_kind\n";
}

std::string history_csv_row(const history_row &row) {
  std::string out =
      std::to_string(row.id) + "," + row.time + "," + csv_field(row.server) + "," + row.status;
  for (history_figure f : ALL_HISTORY_FIGURES)
    out += "," + (row[f] ? shortest_number(*row[f]) : std::string());
  out += "," + optional_field(row.grade) + "," + optional_field(row.failed_test) + "," +
         optional_field(row.error) + "," + optional_field(row.cause) + "," +
         optional_field(row.error_kind) + "\n";
  return out;
}

}  // namespace tarvik::cli
