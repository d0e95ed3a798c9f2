#include "options.h"

#include <CLI/CLI.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <iostream>

#include "stated_limits.h"

namespace tarvik::server {

namespace {

// Each port costs one listening socket per worker and address.
constexpr std::size_t MAX_PORTS = 256;

// Takes the whole text as a decimal number or fails. from_chars() skips no blanks and takes no
// plus sign, and the test of end refuses leftovers, so "80x", " 80", "+80" and an empty text fail,
// as do 65536 and a number too large for int. *port is written only on success.
bool parse_port(std::string_view text, int *port) {
  int value = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 65535) {
    return false;
  }
  *port = value;
  return true;
}

// The log format the command line asks for, looked up before it is parsed, so that an
// error in the options is written in it too: the last --log-format json (or
// --log-format=json) wins, as it does in the parse.
log_format format_asked(int argc, char **argv) {
  log_format format = log_format::text;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word(argv[i]);
    if (word == "--log-format" && i + 1 < argc) {
      format = std::string_view(argv[i + 1]) == "json" ? log_format::json : log_format::text;
    } else if (word.starts_with("--log-format=")) {
      format = word.substr(13) == "json" ? log_format::json : log_format::text;
    }
  }
  return format;
}

// An error in the options, before the log starts (no other thread writes yet): a line
// and a hint for a person, or one JSON line for a log reader.
int usage_error(log_format format, const std::string &text) {
  if (format == log_format::json) {
    std::cerr << format_error(text, format, utc_timestamp()) << std::endl;
  } else {
    std::cerr << "tarvik-server: " << text << "\nRun with --help for the options.\n";
  }
  return 2;
}

}  // namespace

bool parse_port_list(const std::string &text, std::vector<int> *ports, std::string *error) {
  std::string_view rest(text);
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    const std::size_t dash = item.find('-');
    int first = 0;
    int last = 0;
    const bool ok = dash == std::string_view::npos
                        ? parse_port(item, &first) && parse_port(item, &last)
                        : parse_port(item.substr(0, dash), &first) &&
                              parse_port(item.substr(dash + 1), &last) && first > 0 &&
                              first <= last;
    if (!ok) {
      *error = "'" + std::string(item) +
               "' is not a port (0 to 65535) or a range of ports (like 9000-9007)";
      return false;
    }
    if (ports->size() + static_cast<std::size_t>(last - first + 1) > MAX_PORTS) {
      *error = "more than " + std::to_string(MAX_PORTS) + " ports";
      return false;
    }
    for (int p = first; p <= last; ++p) {
      if (p != 0 && std::find(ports->begin(), ports->end(), p) != ports->end()) {
        *error = "port " + std::to_string(p) + " is given twice";
        return false;
      }
      ports->push_back(p);
    }
    if (comma == std::string_view::npos) {
      return true;
    }
    rest.remove_prefix(comma + 1);
  }
}

bool parse_metrics_address(const std::string &text, std::string *address, int *port,
                           std::string *error) {
  *error = "'" + text + "' is not ADDR:PORT (a numeric address, [IPv6] or localhost, and a port)";
  std::string host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find("]:");
    if (close == std::string::npos) {
      return false;
    }
    host = text.substr(1, close - 1);
    port_text = std::string_view(text).substr(close + 2);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) {
      return false;
    }
  } else {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) {
      return false;  // no port, or an IPv6 address without brackets
    }
    host = text.substr(0, colon);
    port_text = std::string_view(text).substr(colon + 1);
    if (host == "localhost") {
      host = "127.0.0.1";
    }
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) != 1) {
      return false;
    }
  }
  if (!parse_port(port_text, port)) {
    return false;
  }
  *address = host;
  error->clear();
  return true;
}

namespace {

// What the command line gives in another form than the configuration takes it, read
// back into the configuration once the parse has succeeded.
struct option_words {
  std::vector<std::string> port_texts;
  std::int64_t budget_mib = 0;
  bool count_loopback = false;
  bool no_splice = false;
  std::string format = "text";
  std::string metrics;
};

void describe_program(CLI::App &app) {
  app.set_version_flag("--version", std::string("tarvik-server ") + TARVIK_SERVER_VERSION);
  app.get_formatter()->column_width(30);
  app.footer(
      "Limits: at a connection limit a new client evicts the oldest idle connection (one\n"
      "waiting for its request, or a probe client left open after its reply), logged as\n"
      "evicted; only when none is idle is it refused, closed at once and counted. A download\n"
      "past the queue budget is refused the same way, unless it takes the room of a download\n"
      "whose client has taken nothing for " +
      seconds_words(IDLE_DOWNLOAD_MS) +
      ", from a source that holds more than its own.\n"
      "SIGHUP, SIGUSR1 and SIGUSR2 are logged and ignored.\n"
      "Exit status: 0 after SIGINT or SIGTERM (a clean stop), 2 for a bad option or when the\n"
      "server cannot start (a port in use, an address this machine does not have).");
}

// Where the server listens, and on how many threads.
void add_address_options(CLI::App &app, config &cfg, option_words &words) {
  app.add_option("-l,--listen", cfg.listen,
                 "Numeric address to listen on, or localhost (repeat, or separate with "
                 "commas); host names are not looked up; an IPv6 address given here takes "
                 "IPv6 only. Default: every IPv4 and IPv6 address")
      ->delimiter(',')
      ->type_name("ADDR");
  app.add_option("-p,--port", words.port_texts,
                 "TCP port, list (9000,9001) or range (9000-9007); 0: a free port, shown at "
                 "start. Default: " +
                     std::to_string(DEFAULT_PORT))
      ->type_name("PORTS");
  app.add_option(
         "--workers", cfg.workers,
         "Event-loop threads; 0: one per CPU the process may use (its CPU mask and cgroup quota)")
      ->type_name("N")
      ->check(CLI::Range(0, 1024).description(""))
      ->capture_default_str();
}

// How many connections the server holds, from whom, and the stream data they queue.
void add_limit_options(CLI::App &app, limits &limit, option_words &words) {
  app.add_option("--max-connections", limit.max_connections,
                 "Open connections in total; further clients are closed at once")
      ->type_name("N")
      ->check(CLI::Range(1, 10000000).description(""))
      ->capture_default_str();
  app.add_option("--max-per-address", limit.max_per_address,
                 "Open connections from one client address (IPv6: one /64); 0: no limit")
      ->type_name("N")
      ->check(CLI::Range(0, 10000000).description(""))
      ->capture_default_str();
  app.add_option("--max-per-network", limit.max_per_network,
                 "Open connections from one IPv6 /48 (65,536 /64s), beside --max-per-address; "
                 "0: no limit")
      ->type_name("N")
      ->check(CLI::Range(0, 10000000).description(""))
      ->capture_default_str();
  app.add_option("--queue-budget-mib", words.budget_mib,
                 "Stream data all downloads may hold queued in the kernel together, in MiB; "
                 "a download that would pass it is refused. 0: a quarter of the host's "
                 "tcp_mem low mark, read at start and reported; where tcp_mem is hidden (a "
                 "network namespace, ProcSubset=pid), a quarter of the low mark the kernel "
                 "derives from the host's memory (3/64 of its pages)")
      ->type_name("MIB")
      ->check(CLI::Range(std::int64_t{0}, std::int64_t{1} << 30).description(""))
      ->capture_default_str();
  app.add_flag("--count-loopback", words.count_loopback,
               "Count loopback clients against --max-per-address too (by default they are exempt)");
}

// "" for a rate cap the server takes, else what is wrong with it.
std::string rate_cap_problem(const std::string &text) {
  double value = -1.0;
  try {
    std::size_t used = 0;
    value = std::stod(text, &used);
    if (used != text.size()) value = -1.0;
  } catch (const std::exception &) {
  }
  if (value == 0.0 || (value >= MIN_RATE_CAP_MBPS && value <= MAX_RATE_CAP_MBPS)) {
    return "";
  }
  return "'" + text + "' is not 0 or a rate from " + rate_cap_range_words() + " Mbit/s";
}

// How long a connection may take for each step, how slow a stream may be, and how its
// bytes move.
void add_stream_options(CLI::App &app, limits &limit, option_words &words) {
  app.add_option("--max-stream-ms", limit.max_stream_ms,
                 "Longest download or upload in milliseconds; 0: no limit")
      ->type_name("MS")
      ->check(CLI::Range(0, 86400000).description(""))
      ->capture_default_str();
  app.add_option("--request-timeout-ms", limit.request_timeout_ms,
                 "Time a new connection has to send its request; a probe client then has " +
                     seconds_words(PROBE_LINGER_MS) +
                     " to close after the reply, or what is left of this time")
      ->type_name("MS")
      ->check(CLI::Range(1, 3600000).description(""))
      ->capture_default_str();
  app.add_option("--stall-timeout-ms", limit.stall_timeout_ms,
                 "Reset a download or upload that delivers less than " + stall_floor_words() +
                     " over this many milliseconds (a download counts what its client "
                     "acknowledged, and is kept up to " +
                     seconds_words(LINE_GRACE_MS) +
                     " more while its client's window is open "
                     "and its data waits on the line; an upload, while its segments arrive out of "
                     "order behind a hole); 0: never")
      ->type_name("MS")
      ->check(CLI::Range(0, 3600000).description(""))
      ->capture_default_str();
  app.add_option("--rate-cap-mbps", limit.rate_cap_mbps,
                 "Pace every stream to at most this many Mbit/s (" +
                     number_words(MIN_RATE_CAP_MBPS) + " or more); 0: no cap")
      ->type_name("MBPS")
      ->check(CLI::Validator(rate_cap_problem, "", "rate cap"))
      ->capture_default_str();
  app.add_flag("--no-splice", words.no_splice,
               "Read uploads with plain recv instead of the kernel's zero-copy splice (downloads "
               "always use send)");
}

// What the server reports, where, and how it stops.
void add_report_options(CLI::App &app, program_options *out, option_words &words) {
  app.add_option("--log-format", words.format, "Log lines as text or json")
      ->check(CLI::IsMember({"text", "json"}).description(""))
      ->type_name("FORMAT")
      ->capture_default_str();
  app.add_option("--log-rate", out->log_lines_per_second,
                 "Connection lines logged a second at most; the others are counted in one "
                 "summary line a second")
      ->type_name("N")
      ->check(CLI::Range(1, 10000000).description(""))
      ->capture_default_str();
  app.add_option("--metrics", words.metrics,
                 "Serve Prometheus metrics at http://ADDR:PORT/metrics and the health at "
                 "/health (a numeric address, [IPv6] or localhost); off by default")
      ->type_name("ADDR:PORT");
  app.add_option("--stop-grace-ms", out->stop_grace_ms,
                 "After SIGINT or SIGTERM, go on serving for this many milliseconds while "
                 "GET /health on the metrics page answers 503, so that a load balancer "
                 "takes the server out first; a second signal stops at once")
      ->type_name("MS")
      ->check(CLI::Range(0, 600000).description(""))
      ->capture_default_str();
  app.add_flag("-q,--quiet", out->quiet,
               "No connection lines and no limit reports; start-up and errors are still reported");
}

// The parsed words into the configuration: -1 to go on, or the exit status of a bad one.
int finish_options(const CLI::App &app, const option_words &words, int argc, char **argv,
                   program_options *out) {
  config &cfg = out->cfg;
  if (!words.port_texts.empty()) {
    cfg.ports.clear();
    for (const std::string &text : words.port_texts) {
      std::string error;
      if (!parse_port_list(text, &cfg.ports, &error)) {
        return usage_error(format_asked(argc, argv), "--port: " + error);
      }
    }
  }
  if (!words.metrics.empty() || app.count("--metrics") > 0) {
    std::string error;
    if (!parse_metrics_address(words.metrics, &out->metrics_address, &out->metrics_port, &error)) {
      return usage_error(format_asked(argc, argv), "--metrics: " + error);
    }
  }
  cfg.limit.exempt_loopback = !words.count_loopback;
  cfg.limit.queue_budget_bytes = words.budget_mib << 20;
  cfg.use_splice = !words.no_splice;
  out->format = words.format == "json" ? log_format::json : log_format::text;
  return -1;
}

}  // namespace

int parse_options(int argc, char **argv, program_options *out) {
  CLI::App app{"tarvik-server: the peer of the tarvik measurement library. It answers latency\n"
               "probes, streams data for downloads and takes in data for uploads, on TCP.\n"
               "Every finished connection is logged on stderr as one line.",
               "tarvik-server"};
  describe_program(app);
  option_words words;
  add_address_options(app, out->cfg, words);
  add_limit_options(app, out->cfg.limit, words);
  add_stream_options(app, out->cfg.limit, words);
  add_report_options(app, out, words);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    return usage_error(format_asked(argc, argv), e.what());
  }
  return finish_options(app, words, argc, argv, out);
}

}  // namespace tarvik::server
