// The program's log on stderr: one line per finished connection and one per operator
// event, as text or as JSON, each written with a single write() so that lines from
// different workers never mix.
#ifndef TARVIK_SERVER_CONNECTION_LOG_H
#define TARVIK_SERVER_CONNECTION_LOG_H

#include <mutex>
#include <string>

#include "server.h"

namespace tarvik::server {

// "2024-05-01T12:00:00.123Z", the current UTC time.
std::string utc_timestamp();

// The exchange as a word: "ping", "download", "upload" or "none".
const char *exchange_name(char exchange);

std::string format_connection(const connection_record &record, log_format format,
                              const std::string &time);
std::string format_event(const std::string &text, log_format format, const std::string &time);

class connection_log {
 public:
  connection_log(log_format format, int fd) : format_(format), fd_(fd) {}

  void connection(const connection_record &record);
  void event(const std::string &text);

 private:
  void write_line(std::string line);

  log_format format_;
  int fd_;
  std::mutex lock_;
};

}  // namespace tarvik::server

#endif
