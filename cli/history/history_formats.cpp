#include "history_formats.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string_view>

#include "record/text_format.h"
#include "report/run_json.h"
#include "report/table_layout.h"

namespace tarvik::cli {
namespace {

// The figure columns of the table, with the rank in which they are left out where the
// table is too wide (the highest first; see run_columns for the others).
struct figure_column {
  history_figure figure;
  const char *title;
  const char *unit;
  int drop_rank;
};
constexpr figure_column FIGURE_COLUMNS[] = {
    {history_figure::download_mbps, "Down", "Mbit/s", 1},
    {history_figure::upload_mbps, "Up", "Mbit/s", 3},
    {history_figure::ping_ms, "Ping", "ms", 4},
    {history_figure::jitter_ms, "Jitter", "ms", 12},
    {history_figure::idle_rtt_ms, "Idle", "ms", 11},
    {history_figure::download_loaded_ms, "Load down", "ms", 9},
    {history_figure::upload_loaded_ms, "Load up", "ms", 10},
};
constexpr int STATUS_RANK = 2;
constexpr int CAUSE_RANK = 6;
constexpr int GRADE_RANK = 8;
// The server goes before the figures where the table names one server alone.
constexpr int SERVER_RANK = 7;
constexpr int LONE_SERVER_RANK = 13;
constexpr std::size_t SERVER_CUT = 12;
constexpr std::size_t CAUSE_CUT = 30;

// The summary's lines, with the unit of each figure, and shorter for a narrow table.
struct summary_line {
  history_figure figure;
  const char *title;
  const char *short_title;
};
constexpr summary_line SUMMARY_LINES[] = {
    {history_figure::ping_ms, "Ping (ms)", "Ping ms"},
    {history_figure::jitter_ms, "Jitter (ms)", "Jitter ms"},
    {history_figure::download_mbps, "Download (Mbit/s)", "Down Mbit/s"},
    {history_figure::upload_mbps, "Upload (Mbit/s)", "Up Mbit/s"},
    {history_figure::idle_rtt_ms, "Idle round trip (ms)", "Idle ms"},
    {history_figure::download_loaded_ms, "Loaded, download (ms)", "Load dn ms"},
    {history_figure::download_loaded_p90_ms, "  its 90th pct (ms)", " p90 ms"},
    {history_figure::upload_loaded_ms, "Loaded, upload (ms)", "Load up ms"},
    {history_figure::upload_loaded_p90_ms, "  its 90th pct (ms)", " p90 ms"},
};

// A time as the table shows it, in UTC or in the local zone, in one of TIME_FORMS:
// "2026-12-25 20:40:02", "12-25 20:40:02", "12-25 20:40"; zone gets the abbreviation
// of the zone ("CET").
// The forms of a time in the table, the longest first.
constexpr const char *TIME_FORMS[] = {"%Y-%m-%d %H:%M:%S", "%m-%d %H:%M:%S", "%m-%d %H:%M"};

std::string clock_text(double seconds, const table_options &options, std::size_t form,
                       std::string *zone) {
  std::time_t whole = static_cast<std::time_t>(std::floor(seconds));
  std::tm parts{};
  if (options.utc) {
    gmtime_r(&whole, &parts);
  } else {
    localtime_r(&whole, &parts);
  }
  char buffer[64];
  std::strftime(buffer, sizeof buffer, TIME_FORMS[form], &parts);
  if (zone != nullptr) {
    char name[32];
    *zone = options.utc                                          ? "UTC"
            : std::strftime(name, sizeof name, "%Z", &parts) > 0 ? name
                                                                 : "local";
  }
  return buffer;
}

std::string figure_text(const std::optional<double> &value) {
  return value ? readable_number(*value) : "-";
}

std::string share_text(std::size_t part, std::size_t whole) {
  char buffer[32];
  // 1 of 8 gives "12.5%"; a whole of zero gives "0.0%" instead of dividing by zero.
  std::snprintf(buffer, sizeof buffer, "%.1f%%",
                whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return buffer;
}

void append_summary(std::string &out, const history_summary &summary,
                    const table_options &options) {
  std::string first_zone, last_zone;
  std::string first = clock_text(summary.first_time, options, 0, &first_zone);
  std::string last = clock_text(summary.last_time, options, 0, &last_zone);
  std::string heading = std::to_string(summary.runs) + (summary.runs == 1 ? " run" : " runs") +
                        " from " + first + (first_zone == last_zone ? "" : " " + first_zone) +
                        " to " + last + " " + last_zone + ": " + std::to_string(summary.failed) +
                        " failed (" + share_text(summary.failed, summary.runs) + ")";
  if (summary.cancelled > 0) heading += ", " + std::to_string(summary.cancelled) + " cancelled";
  out += "\n" + wrap_words(heading, options.width, 1) + "\n";
  // The long titles where every column fits with them, else the short ones.
  auto columns_with = [&summary](bool short_titles) {
    std::vector<table_column> columns = {
        {"", "", {}, false, 0, 0},        {"median", "", {}, true, 0, 0},
        {"10th pct", "", {}, true, 2, 0}, {"90th pct", "", {}, true, 1, 0},
        {"runs", "", {}, true, 3, 0},
    };
    for (const summary_line &line : SUMMARY_LINES) {
      const std::optional<figure_percentiles> &p = summary[line.figure];
      if (!p) continue;
      columns[0].cells.push_back(short_titles ? line.short_title : line.title);
      columns[1].cells.push_back(readable_number(p->median));
      columns[2].cells.push_back(readable_number(p->p10));
      columns[3].cells.push_back(readable_number(p->p90));
      columns[4].cells.push_back(std::to_string(p->samples));
    }
    return columns;
  };
  if (columns_with(false)[0].cells.empty()) return;
  table_text table = lay_out_table(columns_with(false), options.width, options.ellipsis);
  if (table.left_out > 0)
    table = lay_out_table(columns_with(true), options.width, options.ellipsis);
  out += table.text;
}

// The strncpy call copies the bytes into the document, so the tree does not depend on the row's
// strings, and the explicit length keeps a NUL inside a text from ending it early.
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

// The summary as an object; server, where given, is its first member.
yyjson_mut_val *summary_json(yyjson_mut_doc *doc, const history_summary &summary,
                             const std::string *server = nullptr) {
  bool any = summary.runs > 0;
  yyjson_mut_val *obj = yyjson_mut_obj(doc);
  if (server != nullptr) set_member(doc, obj, "server", text(doc, *server));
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

// An absent value still takes its place as an empty field, which keeps the later columns aligned
// with the header.
std::string optional_field(const std::optional<std::string> &value) {
  return value ? csv_field(*value) : "";
}

}  // namespace

std::string unix_time_text(double seconds) {
  // The clock counts in whole ticks, so the fractional seconds have to be cast explicitly; what is
  // finer than a tick is dropped.
  auto since_epoch = std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<double>(seconds));
  return iso_time(std::chrono::system_clock::time_point(since_epoch));
}

namespace {

// The table's columns for rows, the time in its long or short form.
std::vector<table_column> run_columns(const std::vector<history_row> &rows,
                                      const table_options &options, std::size_t time_form) {
  table_column time{"Time", "", {}, false, 0, 0};
  std::vector<std::string> zones;
  for (const history_row &row : rows) {
    std::string zone;
    time.cells.push_back(clock_text(row.unix_time, options, time_form, &zone));
    zones.push_back(zone);
  }
  // One zone in the header; where a change of the clocks falls in the table, on each row.
  if (std::adjacent_find(zones.begin(), zones.end(), std::not_equal_to<>()) == zones.end()) {
    time.unit = "(" + zones.front() + ")";
  } else {
    for (std::size_t i = 0; i < rows.size(); ++i) time.cells[i] += " " + zones[i];
  }
  bool one_server = std::all_of(rows.begin(), rows.end(), [&](const history_row &r) {
    return r.server == rows.front().server;
  });
  table_column server{"Server",  "", {}, false, one_server ? LONE_SERVER_RANK : SERVER_RANK,
                      SERVER_CUT};
  table_column status{"Status", "", {}, false, STATUS_RANK, 0};
  table_column grade{"Grade", "", {}, false, GRADE_RANK, 0};
  table_column cause{"Cause", "", {}, false, CAUSE_RANK, CAUSE_CUT};
  bool any_cause = false;
  for (const history_row &row : rows) {
    server.cells.push_back(row.server);
    status.cells.push_back(row.status);
    grade.cells.push_back(row.grade.value_or("-"));
    std::string why = row.cause.value_or(row.error.value_or(""));
    any_cause = any_cause || !why.empty();
    cause.cells.push_back(why);
  }
  std::vector<table_column> columns = {std::move(time), std::move(server), std::move(status)};
  for (const figure_column &f : FIGURE_COLUMNS) {
    table_column column{f.title, f.unit, {}, true, f.drop_rank, 0};
    for (const history_row &row : rows) column.cells.push_back(figure_text(row[f.figure]));
    columns.push_back(std::move(column));
  }
  columns.push_back(std::move(grade));
  if (any_cause) columns.push_back(std::move(cause));
  return columns;
}

}  // namespace

std::string history_table(const std::vector<history_row> &rows,
                          const std::vector<server_summary> &summaries,
                          const table_options &options) {
  if (rows.empty()) return "No runs recorded for this choice.\n";
  std::string out;
  std::size_t runs = 0;
  for (const server_summary &s : summaries) runs += s.summary.runs;
  if (runs > rows.size()) {
    out += wrap_words("(" + std::to_string(runs - rows.size()) +
                          " earlier runs are in the summary below, not in the table: --limit N "
                          "shows N, -f csv lists all)",
                      options.width, 1) +
           "\n";
  }
  // The year of the time goes before any column does, then its seconds.
  table_text table = lay_out_table(run_columns(rows, options, 0), options.width, options.ellipsis);
  for (std::size_t form = 1; form < std::size(TIME_FORMS) && table.left_out > 0; ++form) {
    table_text shorter =
        lay_out_table(run_columns(rows, options, form), options.width, options.ellipsis);
    if (shorter.left_out < table.left_out) table = std::move(shorter);
  }
  out += table.text;
  for (const server_summary &s : summaries) {
    // The server's name, cut where the width is too narrow for it, then a colon.
    if (!s.server.empty())
      out += "\n" +
             cut_text(s.server, std::max<std::size_t>(options.width, 2) - 1, options.ellipsis) +
             ":";
    append_summary(out, s.summary, options);
  }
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

std::string history_json_end(const std::optional<history_summary> &summary,
                             const std::vector<server_summary> &servers, bool any_rows) {
  json_document doc = new_json_document();
  yyjson_mut_val *each = yyjson_mut_arr(doc.get());
  for (const server_summary &s : servers)
    yyjson_mut_arr_append(each, summary_json(doc.get(), s.summary, &s.server));
  yyjson_mut_val *whole = summary ? summary_json(doc.get(), *summary) : yyjson_mut_null(doc.get());
  return std::string(any_rows ? "\n  ]" : "]") +
         ",\n  \"summary\": " + indented(write_json(doc.get(), whole, true), "  ") +
         ",\n  \"servers\": " + indented(write_json(doc.get(), each, true), "  ") + "\n}\n";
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
