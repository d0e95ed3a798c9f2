#include "connection_log.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <yyjson.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <memory>

#include "yyjson_owner.h"

namespace tarvik::server {

namespace {

std::string write_json(yyjson_mut_doc *doc) {
  // Flags of 0 give compact output, and line breaks inside strings are escaped, so one document
  // stays one log line. The returned buffer is allocated for the caller, hence the free below.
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
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms % 1000));
  return text;
}

std::string format_connection(const connection_record &record, log_format format,
                              const std::string &time) {
  if (format == log_format::text) {
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, " bytes=%" PRIu64 " duration_ms=%.1f end=", record.bytes,
                  record.duration_ms);
    return time + " client=" + record.client + " exchange=" + exchange_word(record.exchange) +
           numbers + end_word(record.end);
  }
  yyjson_mut_doc_owner doc(yyjson_mut_doc_new(nullptr));
  yyjson_mut_val *root = yyjson_mut_obj(doc.get());
  yyjson_mut_doc_set_root(doc.get(), root);
  yyjson_mut_obj_add_strcpy(doc.get(), root, "time", time.c_str());
  yyjson_mut_obj_add_strcpy(doc.get(), root, "client", record.client.c_str());
  yyjson_mut_obj_add_str(doc.get(), root, "exchange", exchange_word(record.exchange));
  yyjson_mut_obj_add_uint(doc.get(), root, "bytes", record.bytes);
  yyjson_mut_obj_add_real(doc.get(), root, "duration_ms", record.duration_ms);
  yyjson_mut_obj_add_str(doc.get(), root, "end", end_word(record.end));
  return write_json(doc.get());
}

namespace {

// One line of the program's own: "TIME tarvik-server: LEAD TEXT", or {"time", KEY: TEXT}.
std::string format_message(const char *key, const char *lead, const std::string &text,
                           log_format format, const std::string &time) {
  if (format == log_format::text) {
    return time + " tarvik-server: " + lead + text;
  }
  yyjson_mut_doc_owner doc(yyjson_mut_doc_new(nullptr));
  yyjson_mut_val *root = yyjson_mut_obj(doc.get());
  yyjson_mut_doc_set_root(doc.get(), root);
  yyjson_mut_obj_add_strcpy(doc.get(), root, "time", time.c_str());
  yyjson_mut_obj_add_strcpy(doc.get(), root, key, text.c_str());
  return write_json(doc.get());
}

}  // namespace

std::string format_event(const std::string &text, log_format format, const std::string &time) {
  return format_message("event", "", text, format, time);
}

std::string format_error(const std::string &text, log_format format, const std::string &time) {
  return format_message("error", "error: ", text, format, time);
}

namespace {

// Sent to the writer to break a write() that a full pipe holds; its handler does
// nothing, and it is installed without SA_RESTART, so the write returns.
int interrupt_signal() { return SIGRTMIN; }

void ignore_interrupt(int) {}

}  // namespace

connection_log::connection_log(log_format format, int fd, log_bounds bounds)
    : format_(format), fd_(fd), bounds_(bounds), second_started_(std::chrono::steady_clock::now()) {
  struct sigaction action {};
  action.sa_handler = ignore_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  (void)::sigaction(interrupt_signal(), &action, nullptr);
  // Every other thread of the program keeps the signal blocked; only the writer takes it.
  sigset_t only{};
  sigemptyset(&only);
  sigaddset(&only, interrupt_signal());
  pthread_sigmask(SIG_BLOCK, &only, nullptr);
  writer_ = std::thread([this] { write_out(); });
}

connection_log::~connection_log() { close(std::chrono::milliseconds(1000)); }

void connection_log::connection(const connection_record &record) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> hold(lock_);
    queue_summaries(now);
    // With a bound of 2, the first two connections of a second are logged and the third only adds
    // to the count for its kind of end.
    if (lines_this_second_ >= bounds_.connection_lines_per_second) {
      ++left_out_[end_word(record.end)];
      return;
    }
    ++lines_this_second_;
  }
  // Outside the block above because queue_line takes lock_ itself, and a std::mutex cannot be
  // locked twice by one thread. Formatting also stays out of the lock this way.
  queue_line(format_connection(record, format_, utc_timestamp()));
}

// Events skip the per-second bound but can still be dropped when the queue is full.
void connection_log::event(const std::string &text) {
  queue_line(format_event(text, format_, utc_timestamp()));
}

void connection_log::error(const std::string &text) {
  queue_line(format_error(text, format_, utc_timestamp()));
}

void connection_log::queue_line(std::string line) {
  line += '\n';
  std::lock_guard<std::mutex> hold(lock_);
  // The line's newline is included in the size, and a line that fills the bound exactly still
  // fits.
  if (closing_ || queued_bytes_ + line.size() > bounds_.queued_bytes) {
    // dropped_ goes back to 0 once the writer has reported it; dropped_total_ keeps running.
    ++dropped_;
    dropped_total_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  queued_bytes_ += line.size();
  queue_.push_back(std::move(line));
  wake_.notify_one();
}

// With lock_ held: once a second has passed, the count of the connection lines left
// out in it goes into the queue as one event line.
void connection_log::queue_summaries(std::chrono::steady_clock::time_point now) {
  if (now - second_started_ < std::chrono::seconds(1)) {
    return;
  }
  if (!left_out_.empty()) {
    std::uint64_t total = 0;
    std::string ends;
    for (const auto &[end, count] : left_out_) {
      total += count;
      ends += (ends.empty() ? "" : ", ") + end + " " + std::to_string(count);
    }
    std::string line =
        format_event(std::to_string(total) + " connection lines left out (more than " +
                         std::to_string(bounds_.connection_lines_per_second) +
                         " a second; ends: " + ends + ")",
                     format_, utc_timestamp()) +
        '\n';
    // A summary takes the place of many lines, so it may pass the queue's bound.
    queued_bytes_ += line.size();
    queue_.push_back(std::move(line));
    wake_.notify_one();
    left_out_.clear();
  }
  second_started_ = now;
  lines_this_second_ = 0;
}

// The writer's loop holds lock_ except while it waits or writes. Each round first queues the
// reports on lines left out or dropped, then takes a batch; it ends when the queue is empty during
// closing, when a write fails, or when abandon_ is set.
void connection_log::write_out() {
  sigset_t only{};
  sigemptyset(&only);
  sigaddset(&only, interrupt_signal());
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  std::unique_lock<std::mutex> hold(lock_);
  while (!abandon_.load()) {
    queue_summaries(std::chrono::steady_clock::now());
    if (dropped_ > 0) {
      std::string line = format_event(std::to_string(dropped_) +
                                          " log lines dropped: the log was not read fast enough",
                                      format_, utc_timestamp()) +
                         '\n';
      dropped_ = 0;
      // Counted although it bypasses the bound, because taking the line out subtracts its size
      // again.
      queued_bytes_ += line.size();
      queue_.push_back(std::move(line));
    }
    if (queue_.empty()) {
      drained_.notify_all();
      if (closing_) {
        break;
      }
      // The wait ends after a second even without new lines, so a summary that is due does not
      // depend on another connection arriving.
      wake_.wait_for(hold, std::chrono::seconds(1));
      continue;
    }
    std::string batch;
    // The size is checked before a line is added, so a batch holds at least one line and may pass
    // 64 KiB by part of its last one.
    while (!queue_.empty() && batch.size() < (64u << 10)) {
      batch += queue_.front();
      queued_bytes_ -= queue_.front().size();
      queue_.pop_front();
    }
    writing_ = true;
    // Released for the write, which may block for long; callers can go on queueing meanwhile.
    hold.unlock();
    const bool written = write_all(batch);
    hold.lock();
    writing_ = false;
    if (!written) {
      break;  // a log that cannot be written must not stop the server
    }
  }
  finished_ = true;
  drained_.notify_all();
}

bool connection_log::write_all(const std::string &text) {
  const char *p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    // An interrupt alone loses nothing, since the write is retried from p; it ends the writing
    // only once abandon_ is set.
    if (n < 0 && errno == EINTR) {
      if (abandon_.load()) {
        return false;
      }
      continue;
    }
    if (n <= 0) {
      return false;
    }
    // A write may take only part of the text, so the rest goes out in the next round.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Waits up to limit for the writer to finish the queue, and then forces it to stop. A second call,
// such as the destructor's after an explicit close, finds no joinable thread and returns.
void connection_log::close(std::chrono::milliseconds limit) {
  if (!writer_.joinable()) {
    return;
  }
  {
    std::unique_lock<std::mutex> hold(lock_);
    closing_ = true;
    wake_.notify_one();
    drained_.wait_for(hold, limit, [this] { return finished_.load(); });
  }
  // Still writing: the reader of the log is stuck. Interrupt the write, again if the
  // signal came just before it started; a write on a pipe returns on a signal.
  abandon_ = true;
  wake_.notify_one();
  // At most 200 rounds with 5 ms of sleep each, so this adds about a second to the limit.
  for (int attempt = 0; attempt < 200 && !finished_.load(); ++attempt) {
    pthread_kill(writer_.native_handle(), interrupt_signal());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (finished_.load()) {
    writer_.join();
  } else {
    // Not on a pipe or a socket, and not interruptible: let the process end it.
    writer_.detach();
  }
}

}  // namespace tarvik::server
