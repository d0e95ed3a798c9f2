#include "metrics_page.h"

#include <cstdio>

namespace tarvik::server {

namespace {

// Each family with its HELP and TYPE lines, then its samples.
class page_writer {
 public:
  // Name and help go in unescaped, so help must hold no line feed and no backslash.
  void family(const char *name, const char *type, const char *help) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += help;
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
  }

  // labels: "" or `key="value",...` (values from this program only, never from a client).
  void sample(const std::string &name, const std::string &labels, double value) {
    // 17 significant digits give back the same double when read, at the price of 0.1 shown as
    // 0.10000000000000001. The longest finite value takes 24 characters, well within the buffer.
    char number[64];
    std::snprintf(number, sizeof number, "%.17g", value);
    sample_text(name, labels, number);
  }
  // Integers have their own overloads because a double is exact only up to 2^53. A plain int
  // matches none of the three better than the others and does not compile, hence the casts to
  // std::int64_t in metrics_page().
  void sample(const std::string &name, const std::string &labels, std::uint64_t value) {
    sample_text(name, labels, std::to_string(value));
  }
  void sample(const std::string &name, const std::string &labels, std::int64_t value) {
    sample_text(name, labels, std::to_string(value));
  }

  std::string take() { return std::move(text_); }

 private:
  // Without labels the braces are left out too: "name 5", but "name{direction="sent"} 5".
  void sample_text(const std::string &name, const std::string &labels, const std::string &value) {
    text_ += name;
    if (!labels.empty()) {
      text_ += '{';
      text_ += labels;
      text_ += '}';
    }
    text_ += ' ';
    text_ += value;
    text_ += '\n';
  }

  std::string text_;
};

std::string label(const char *key, const std::string &value) {
  return std::string(key) + "=\"" + value + "\"";
}

// What the finished connections have done: how each ended, and the payload they moved.
void write_connections(page_writer &w, const server_counts &c) {
  w.family("tarvik_server_connections_total", "counter",
           "Finished connections by exchange and by the end word of their log line.");
  for (std::size_t e = 0; e < EXCHANGE_KINDS; ++e) {
    for (std::size_t end = 0; end < END_KINDS; ++end) {
      w.sample("tarvik_server_connections_total",
               label("exchange", exchange_word(static_cast<exchange_kind>(e))) + "," +
                   label("end", end_word(static_cast<end_kind>(end))),
               c.connections[e][end]);
    }
  }

  w.family("tarvik_server_bytes_total", "counter",
           "Payload bytes: sent (probe replies, downloads as their clients acknowledge them, while "
           "they run) and "
           "received (uploads, as they arrive).");
  w.sample("tarvik_server_bytes_total", label("direction", "sent"), c.bytes_sent);
  w.sample("tarvik_server_bytes_total", label("direction", "received"), c.bytes_received);
}

// Clients refused and connections evicted, by the limit.
void write_limits(page_writer &w, const server_counts &c) {
  struct reason {
    const char *name;
    std::uint64_t refused;
    std::uint64_t evicted;
    bool evicts;  // a lack of descriptors only ever refuses
  };
  const reason reasons[] = {
      {end_word(end_kind::limit_total), c.refused_total, c.evicted_total, true},
      {end_word(end_kind::limit_per_address), c.refused_per_address, c.evicted_per_address, true},
      {end_word(end_kind::limit_per_network), c.refused_per_network, c.evicted_per_network, true},
      {"descriptors", c.refused_descriptors, 0, false},
      {"queue_budget", c.refused_queue_budget, c.evicted_queue_budget, true},
  };
  w.family("tarvik_server_refused_total", "counter",
           "Clients refused at once, by the limit that refused them.");
  for (const reason &r : reasons) {
    w.sample("tarvik_server_refused_total", label("reason", r.name), r.refused);
  }
  w.family("tarvik_server_evicted_total", "counter",
           "Connections closed to make room for a newcomer, by the limit that was reached.");
  for (const reason &r : reasons) {
    if (r.evicts) {
      w.sample("tarvik_server_evicted_total", label("reason", r.name), r.evicted);
    }
  }
}

// What the server holds now: connections, streams and their queued data.
void write_load(page_writer &w, const metrics_snapshot &snapshot) {
  const server_counts &c = snapshot.counts;
  w.family("tarvik_server_open_connections", "gauge", "Connections open now, streams included.");
  w.sample("tarvik_server_open_connections", "",
           static_cast<std::int64_t>(snapshot.open_connections));
  w.family("tarvik_server_streams", "gauge", "Downloads and uploads running now.");
  w.sample("tarvik_server_streams", label("exchange", exchange_word(exchange_kind::download)),
           c.downloads_running);
  w.sample("tarvik_server_streams", label("exchange", exchange_word(exchange_kind::upload)),
           c.uploads_running);

  w.family("tarvik_server_queued_bytes", "gauge",
           "Stream data the downloads' sockets may hold queued in the kernel now: their "
           "reservations in the budget, which bound what they hold.");
  w.sample("tarvik_server_queued_bytes", "", c.queued_bytes);
  w.family("tarvik_server_queue_budget_bytes", "gauge",
           "The budget of queued stream data all downloads share.");
  w.sample("tarvik_server_queue_budget_bytes", "", c.queue_budget_bytes);
}

// The probe times as a histogram, its buckets cumulative.
void write_probe_times(page_writer &w, const server_counts &c) {
  w.family("tarvik_server_probe_seconds", "histogram",
           "Time from a complete probe request to its reply written to the socket.");
  std::uint64_t cumulative = 0;
  for (std::size_t b = 0; b < PROBE_BUCKETS; ++b) {
    cumulative += c.probe_buckets[b];
    char bound[32];
    std::snprintf(bound, sizeof bound, "%g", static_cast<double>(PROBE_BUCKETS_NS[b]) / 1e9);
    w.sample("tarvik_server_probe_seconds_bucket", label("le", bound), cumulative);
  }
  cumulative += c.probe_buckets[PROBE_BUCKETS];
  w.sample("tarvik_server_probe_seconds_bucket", label("le", "+Inf"), cumulative);
  w.sample("tarvik_server_probe_seconds_sum", "", static_cast<double>(c.probe_ns_sum) / 1e9);
  w.sample("tarvik_server_probe_seconds_count", "", cumulative);
}

// The program itself: its log and its version.
void write_program(page_writer &w, const metrics_snapshot &snapshot, const std::string &version) {
  w.family("tarvik_server_log_lines_dropped_total", "counter",
           "Log lines dropped because the log's queue was full (its reader too slow).");
  w.sample("tarvik_server_log_lines_dropped_total", "", snapshot.log_lines_dropped);
  w.family("tarvik_server_build_info", "gauge", "Always 1; the version of this tarvik-server.");
  w.sample("tarvik_server_build_info", label("version", version), std::int64_t{1});
}

// The process's standard families, those the kernel let us read.
void write_process(page_writer &w, const process_figures &p) {
  if (p.have_stat) {
    w.family("process_cpu_seconds_total", "counter",
             "Total user and system CPU time spent in seconds.");
    w.sample("process_cpu_seconds_total", "", p.cpu_seconds);
    w.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    w.sample("process_resident_memory_bytes", "", p.resident_bytes);
    w.family("process_start_time_seconds", "gauge",
             "Start time of the process since unix epoch in seconds.");
    w.sample("process_start_time_seconds", "", p.start_time_seconds);
  }
  if (p.open_fds >= 0) {
    w.family("process_open_fds", "gauge", "Number of open file descriptors.");
    w.sample("process_open_fds", "", p.open_fds);
  }
  if (p.max_fds >= 0) {
    w.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    w.sample("process_max_fds", "", p.max_fds);
  }
}

}  // namespace

std::string metrics_page(const metrics_snapshot &snapshot, const std::string &version) {
  page_writer w;
  write_connections(w, snapshot.counts);
  write_limits(w, snapshot.counts);
  write_load(w, snapshot);
  write_probe_times(w, snapshot.counts);
  write_program(w, snapshot, version);
  write_process(w, snapshot.process);
  return w.take();
}

}  // namespace tarvik::server
