#include "connection_log.h"

#include <unistd.h>
#include <yyjson.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <memory>

namespace tarvik::server {

namespace {

struct doc_deleter {
  void operator()(yyjson_mut_doc *doc) const { yyjson_mut_doc_free(doc); }
};

std::string write_json(yyjson_mut_doc *doc) {
  char *text = yyjson_mut_write(doc, 0, nullptr);
  if (text == nullptr) {
    return "{}";
  }
  std::string out(text);
  std::free(text);
  return out;
}

}  // namespace

std::string utc_timestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms % 1000));
  return text;
}

const char *exchange_name(char exchange) {
  switch (exchange) {
    case 'P':
      return "ping";
    case 'D':
      return "download";
    case 'U':
      return "upload";
    default:
      return "none";
  }
}

std::string format_connection(const connection_record &record, log_format format,
                              const std::string &time) {
  if (format == log_format::text) {
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, " bytes=%" PRIu64 " duration_ms=%.1f end=", record.bytes,
                  record.duration_ms);
    return time + " client=" + record.client + " exchange=" + exchange_name(record.exchange) + numbers +
           record.end;
  }
  std::unique_ptr<yyjson_mut_doc, doc_deleter> doc(yyjson_mut_doc_new(nullptr));
  yyjson_mut_val *root = yyjson_mut_obj(doc.get());
  yyjson_mut_doc_set_root(doc.get(), root);
  yyjson_mut_obj_add_strcpy(doc.get(), root, "time", time.c_str());
  yyjson_mut_obj_add_strcpy(doc.get(), root, "client", record.client.c_str());
  yyjson_mut_obj_add_str(doc.get(), root, "exchange", exchange_name(record.exchange));
  yyjson_mut_obj_add_uint(doc.get(), root, "bytes", record.bytes);
  yyjson_mut_obj_add_real(doc.get(), root, "duration_ms", record.duration_ms);
  yyjson_mut_obj_add_strcpy(doc.get(), root, "end", record.end.c_str());
  return write_json(doc.get());
}

std::string format_event(const std::string &text, log_format format, const std::string &time) {
  if (format == log_format::text) {
    return time + " tarvik-server: " + text;
  }
  std::unique_ptr<yyjson_mut_doc, doc_deleter> doc(yyjson_mut_doc_new(nullptr));
  yyjson_mut_val *root = yyjson_mut_obj(doc.get());
  yyjson_mut_doc_set_root(doc.get(), root);
  yyjson_mut_obj_add_strcpy(doc.get(), root, "time", time.c_str());
  yyjson_mut_obj_add_strcpy(doc.get(), root, "event", text.c_str());
  return write_json(doc.get());
}

void connection_log::connection(const connection_record &record) {
  write_line(format_connection(record, format_, utc_timestamp()));
}

void connection_log::event(const std::string &text) {
  write_line(format_event(text, format_, utc_timestamp()));
}

void connection_log::write_line(std::string line) {
  line += '\n';
  std::lock_guard<std::mutex> hold(lock_);
  const char *p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;  // a log that cannot be written must not stop the server
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace tarvik::server
