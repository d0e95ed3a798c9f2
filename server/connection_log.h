// The program's log on stderr: one line per finished connection and one per operator
// event, as text or as JSON. Workers only queue their lines; a thread of the log's own
// writes them, so that a slow or stuck reader of stderr can never hold up a worker.
// What does not fit into the queue is dropped and counted, and a flood of connection
// lines is cut to a rate and summarised.
#ifndef TARVIK_SERVER_CONNECTION_LOG_H
#define TARVIK_SERVER_CONNECTION_LOG_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "server.h"

namespace tarvik::server {

// How the log is written: one line of text, or one JSON object, for each entry.
enum class log_format { text, json };

// "2024-05-01T12:00:00.123Z", the current UTC time.
std::string utc_timestamp();

std::string format_connection(const connection_record &record, log_format format,
                              const std::string &time);
std::string format_event(const std::string &text, log_format format, const std::string &time);
// An error that ends the program, such as a port that cannot be bound: the text line
// says "error:" before it, the JSON object has it as "error" instead of "event".
std::string format_error(const std::string &text, log_format format, const std::string &time);

struct log_bounds {
  std::size_t queued_bytes = 1 << 20;  // text waiting for the writer, at most
  int connection_lines_per_second = 2000;
};

class connection_log {
 public:
  connection_log(log_format format, int fd, log_bounds bounds = {});
  ~connection_log();  // close() with a short limit
  connection_log(const connection_log &) = delete;
  connection_log &operator=(const connection_log &) = delete;

  // Never block on the output; safe from any thread.
  void connection(const connection_record &record);
  void event(const std::string &text);
  void error(const std::string &text);

  // Writes what is queued for at most `limit`, then stops the writer, one stuck in a
  // write on a pipe nobody reads included. Later lines are dropped.
  void close(std::chrono::milliseconds limit);

  // Lines dropped since start because the queue was full; from any thread.
  std::uint64_t lines_dropped() const { return dropped_total_.load(std::memory_order_relaxed); }

 private:
  void queue_line(std::string line);
  void queue_summaries(std::chrono::steady_clock::time_point now);
  void write_out();
  bool write_all(const std::string &text);

  log_format format_;
  int fd_;
  log_bounds bounds_;

  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;  // the writer holds lines taken from the queue
  bool closing_ = false;
  std::uint64_t dropped_ = 0;  // since the last report of them
  std::atomic<std::uint64_t> dropped_total_{0};
  // The connection lines of the current second, and those left out in it by end word
  // (in the order of the words, as the summary lists them).
  std::chrono::steady_clock::time_point second_started_{};
  int lines_this_second_ = 0;
  std::map<std::string, std::uint64_t> left_out_;

  std::atomic<bool> abandon_{false};
  std::atomic<bool> finished_{false};
  std::thread writer_;
};

}  // namespace tarvik::server

#endif
