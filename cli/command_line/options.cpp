#include "command_line/options.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <tarvik.h>

#include "command_line/recording_flags.h"
#include "report/plot_path.h"

namespace tarvik::cli {
namespace {

// The help texts in add_options spell out this limit and the next as plain digits, so a new value
// has to be entered there too.
constexpr int MAX_REPEAT = 100;
constexpr int MAX_COUNT = 1000;
// Counts the servers of the command line and of --servers-file together.
constexpr std::size_t MAX_SERVERS = 20;

const char *const FOOTER = R"(Examples:
  tarvik --local                       see it work against a server on loopback
  tarvik speed.example.net             full test against port 9000
  tarvik [2001:db8::5]:9100 -d 5s      5 seconds of download and 5 of upload
  tarvik host -t ping,download -n 5    5 runs without upload, with a summary
  tarvik host1 host2 host3             test against the one with the lowest latency
  tarvik host --format json | jq .download_mbps

The ping figure is the time of a TCP connection set-up plus one request and reply,
about two round trips: not an ICMP ping.

With -n, every run is made even when one fails; the summary is of the runs that
passed.

)";

// Said with the numbers of exit_status, so that the help and the command cannot differ.
std::string footer() {
  auto code = [](exit_status status) { return std::to_string(exit_code(status)); };
  return FOOTER +
         ("Exit status: " + code(exit_status::ok) + " when every test passed, " +
          code(exit_status::test_failed) +
          " when a test failed or a stream was cut\nshort in any run, " + code(exit_status::usage) +
          " for a usage error, " + code(exit_status::recording_failed) +
          " when the output was printed but the run\n"
          "could not be recorded (--record, --prometheus-textfile), 130 when cancelled "
          "with\nCtrl-C, 143 after SIGTERM and 129 after SIGHUP (the output is completed "
          "first).");
}

// A usage error in the command's own words.
struct usage_error {
  // Holds the bare sentence: usage_failure adds the "tarvik: " prefix and the line break.
  std::string message;
};

// Being noreturn, it lets format_from_name and unit_from_name end without a return value. Call it
// only beneath the try block of parse_options, which is where usage_error is caught.
[[noreturn]] void refuse(std::string message) { throw usage_error{std::move(message)}; }

// The defaults the help texts state and the texts that stand for them before parsing.
const settings DEFAULTS;
const std::string DEFAULT_DURATION = std::to_string(DEFAULTS.duration_ms / 1000) + "s";
static_assert(settings{}.duration_ms % 1000 == 0, "the help states the default in seconds");

// Everything is read as text and checked here, so that each message names the option,
// the value and the allowed range with units.
struct raw_options {
  std::vector<std::string> servers;
  std::string servers_file;
  std::string duration = DEFAULT_DURATION;
  std::string count = std::to_string(DEFAULTS.ping_count);
  std::vector<std::string> tests;
  std::string repeat = std::to_string(DEFAULTS.repeat);
  std::string format = "human";
  std::string unit = "auto";
  bool ipv4 = false;
  bool ipv6 = false;
  bool no_loaded_latency = false;
  bool no_progress = false;
};

// Options that take one value keep the last one given, so that a script can append to
// a command line that already has the option. --tests takes one list per use and adds
// it to the lists given before, so that it never swallows the server argument.
void add_options(CLI::App &app, settings *options, raw_options *raw) {
  CLI::Option *server =
      app.add_option("server", raw->servers,
                     "Test server: HOST, HOST:PORT, [IPv6]:PORT or IPv6; with several,\n"
                     "the one with the lowest latency is tested")
          ->option_text("HOST[:PORT]...");
  CLI::Option *file =
      app.add_option("--servers-file", raw->servers_file,
                     "Read the servers from FILE, one a line ('#' starts a comment);\n"
                     "- reads them from the standard input")
          ->option_text("FILE")
          ->take_last();
  CLI::Option *local =
      app.add_flag("--local", options->local,
                   "Start a test server on loopback on a free port and test against it")
          ->option_text(" ");
  server->excludes(local);
  file->excludes(local);
  app.add_flag("-4,--ipv4", raw->ipv4, "Use IPv4 addresses only")->option_text(" ");
  app.add_flag("-6,--ipv6", raw->ipv6, "Use IPv6 addresses only")->option_text(" ");

  app.add_option("-d,--duration", raw->duration,
                 "Length of the download test and of the upload test, each:\n" + DEFAULT_DURATION +
                     " (the default), 500ms, 1.5, 0.5min; 1ms to " +
                     std::to_string(MAX_DURATION_MS / 1000) + "s")
      ->option_text("TIME")
      ->take_last();
  app.add_option("-c,--count", raw->count,
                 "Number of latency probes, 1 to " + std::to_string(MAX_COUNT) + " (default " +
                     std::to_string(DEFAULTS.ping_count) + ")")
      ->option_text("N")
      ->take_last();
  app.add_option("-t,--tests", raw->tests,
                 "Tests to run, from ping,download,upload (default: all three)")
      ->delimiter(',')
      ->allow_extra_args(false)
      ->option_text("LIST");
  app.add_option("-n,--repeat", raw->repeat,
                 "Run the tests N times, 1 to " + std::to_string(MAX_REPEAT) +
                     ", and show median, min and max")
      ->option_text("N")
      ->take_last();
  app.add_option("-f,--format", raw->format, "Output: human (the default), json, jsonl or csv")
      ->option_text("FORMAT")
      ->take_last();
  app.add_option("-u,--unit", raw->unit,
                 "Throughput unit of the human output: auto (the default),\n"
                 "kbit, Mbit or Gbit; json, jsonl and csv are in Mbit/s")
      ->option_text("UNIT")
      ->take_last();
  app.add_flag("--no-loaded-latency", raw->no_loaded_latency,
               "Do not probe the latency while the download and upload run")
      ->option_text(" ");
  app.add_flag("--no-progress", raw->no_progress,
               "Show no live progress (by default shown on a terminal: stdout, or\n"
               "stderr when stdout is not one)")
      ->option_text(" ");
  app.add_flag("-q,--quiet", options->quiet, "Print the summary alone (human output)")
      ->option_text(" ");
  app.add_option("--plot", options->plot_path,
                 "Write a chart of the throughput over time, as SVG; needs a\n"
                 "download or upload test")
      ->option_text("FILE.svg")
      ->take_last();
}

int whole_number(const char *option, const std::string &text, int low, int high) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    refuse(std::string(option) + ": " + quote(text) + " is not a whole number");
  if (value < low || value > high) {
    refuse(std::string(option) + ": " + text + " is not between " + std::to_string(low) + " and " +
           std::to_string(high));
  }
  return static_cast<int>(value);
}

// "500ms", "1.5s", "1.5" (seconds), "0.5min" to whole milliseconds.
int duration_ms(const std::string &text) {
  const char *first = text.data();
  const char *last = first + text.size();
  double value = 0.0;
  // Reads the longest leading number and leaves end at the unit: "0.5min" gives 0.5 and "min",
  // hence 0.5 * 60000 = 30000 ms. from_chars also accepts "inf" and "nan", which is why the value
  // must be finite.
  auto [end, ec] = std::from_chars(first, last, value);
  if (text.empty() || ec != std::errc() || !std::isfinite(value))
    refuse("--duration: " + quote(text) + " is not a time (say 10s, 500ms or 0.5min)");
  // Not trimmed, so "5 s" has the unit " s" and is refused.
  std::string unit(end, last);
  // Zero stands for an unknown unit, as no real unit has that scale.
  double scale = 0.0;
  if (unit.empty() || unit == "s") scale = 1000.0;
  if (unit == "ms") scale = 1.0;
  if (unit == "min") scale = 60000.0;
  if (scale == 0.0)
    refuse("--duration: " + quote(unit) + " is not a unit of time (use ms, s or min)");
  double ms = value * scale;
  std::string number(first, end);
  // Tested before rounding, so 0.9 ms is refused although it would round to 1. The test also
  // catches negative times and products too large for an int, which must not reach the cast.
  if (ms < 1.0 || ms > MAX_DURATION_MS + 0.0) {
    refuse("--duration: " + number + (unit.empty() ? " s" : " " + unit) +
           " is not between 1 ms and " + whole_seconds_text(MAX_DURATION_MS) +
           " (the server ends streams after " +
           whole_seconds_text(tarvik::DEFAULT_STREAM_LIMIT_MS) + ")");
  }
  // Halves round away from zero: "1.5ms" becomes 2.
  return static_cast<int>(std::lround(ms));
}

// The tests in their fixed order (ping, download, upload), each once, whatever order
// and repetitions the command line had.
std::vector<test_kind> selected_tests(const std::vector<std::string> &names) {
  for (const std::string &name : names) {
    if (!test_from_name(name))
      refuse("--tests: " + quote(name) + " is not a test (choose from ping, download, upload)");
  }
  std::vector<test_kind> tests;
  // Walking ALL_TESTS instead of the names gives the order and drops repeats: "upload,ping,upload"
  // yields ping, then upload.
  for (test_kind kind : ALL_TESTS) {
    bool wanted = names.empty();
    for (const std::string &name : names) wanted = wanted || test_from_name(name) == kind;
    if (wanted) tests.push_back(kind);
  }
  return tests;
}

// Names match exactly, capitals included.
output_format format_from_name(const std::string &name) {
  if (name == "human") return output_format::human;
  if (name == "json") return output_format::json;
  if (name == "jsonl") return output_format::jsonl;
  if (name == "csv") return output_format::csv;
  refuse("--format: " + quote(name) + " is not a format (choose from human, json, jsonl, csv)");
}

// The spelling with "/s" is accepted as well, though the message lists only the short names. Case
// matters: "mbit" is refused.
throughput_unit unit_from_name(const std::string &name) {
  if (name == "auto") return throughput_unit::automatic;
  if (name == "kbit" || name == "kbit/s") return throughput_unit::kbit;
  if (name == "Mbit" || name == "Mbit/s") return throughput_unit::mbit;
  if (name == "Gbit" || name == "Gbit/s") return throughput_unit::gbit;
  refuse("--unit: " + quote(name) + " is not a unit (choose from auto, kbit, Mbit, Gbit)");
}

// The servers of a file, or of the standard input for "-": one a line, blank lines and
// '#' comments skipped.
std::vector<std::string> servers_from_file(const std::string &path) {
  std::ifstream file;
  std::istream *in = &std::cin;
  if (path != "-") {
    // Cleared so that a value left by an earlier call is not reported as the reason; if opening
    // sets none, the message goes without one.
    errno = 0;
    std::error_code ec;
    // A folder opens as a stream that fails at the first read; it is said as such.
    if (std::filesystem::is_directory(path, ec)) {
      // The file stays unopened, so the is_open() test below reports the folder like any other
      // failure.
      errno = EISDIR;
    } else {
      file.open(path);
    }
    if (!file.is_open()) {
      // Copied first, since building the message may change errno.
      int error = errno;
      refuse("--servers-file: cannot read " + quote(path) +
             (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
    }
    in = &file;
  }
  std::vector<std::string> servers;
  std::string line;
  // Stops once the list holds one server more than the limit: 21 are enough for finish_options to
  // refuse, and a huge or endless input is not read through.
  while (std::getline(*in, line) && servers.size() <= MAX_SERVERS) {
    std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    // The '\r' is there for files with CRLF line ends: "host:9100 # lab\r" comes out as
    // "host:9100".
    std::size_t begin = line.find_first_not_of(" \t\r");
    if (begin == std::string::npos) continue;
    std::size_t end = line.find_last_not_of(" \t\r");
    servers.push_back(line.substr(begin, end - begin + 1));
  }
  // bad() tells a read error from the normal end of input, which sets only the eof and fail bits.
  // It comes before the empty check so that a failed read is not reported as a file without
  // servers.
  if (in->bad()) refuse("--servers-file: cannot read " + quote(path));
  if (servers.empty()) refuse("--servers-file: " + quote(path) + " names no server");
  return servers;
}

// The chart can only be written where a file can be made, as SVG, of a throughput test;
// all of that is known before any test runs.
void check_plot(const settings &options) {
  if (options.plot_path.empty()) return;
  const std::string problem = plot_path_problem(options.plot_path);
  if (!problem.empty()) refuse(problem);
  bool throughput = false;
  for (test_kind kind : options.tests) throughput = throughput || is_throughput(kind);
  if (!throughput) refuse("--plot: the chart needs a download or upload test (see --tests)");
}

void finish_options(const raw_options &raw, settings *options) {
  if (raw.ipv4 && raw.ipv6) refuse("-4 and -6 exclude each other");
  options->family = raw.ipv4   ? address_family::ipv4
                    : raw.ipv6 ? address_family::ipv6
                               : address_family::any;
  std::vector<std::string> names = raw.servers;
  if (!raw.servers_file.empty()) {
    std::vector<std::string> listed = servers_from_file(raw.servers_file);
    names.insert(names.end(), listed.begin(), listed.end());
  }
  if (!options->local) {
    if (names.empty()) refuse("name a server (HOST[:PORT]) or use --local");
    if (names.size() > MAX_SERVERS)
      refuse("at most " + std::to_string(MAX_SERVERS) + " servers, not " +
             std::to_string(names.size()));
    for (const std::string &name : names) {
      std::string why;
      std::optional<target> server = parse_target(name, &why);
      if (!server) refuse("server " + quote(name) + ": " + why);
      options->servers.push_back(*server);
    }
    options->server = options->servers.front();
  }
  options->duration_ms = duration_ms(raw.duration);
  options->ping_count = whole_number("--count", raw.count, 1, MAX_COUNT);
  options->repeat = whole_number("--repeat", raw.repeat, 1, MAX_REPEAT);
  options->tests = selected_tests(raw.tests);
  options->format = format_from_name(raw.format);
  options->unit = unit_from_name(raw.unit);
  options->loaded_latency = !raw.no_loaded_latency;
  options->progress = !raw.no_progress;
  check_plot(*options);
}

// CLI11's own errors, said the command's way.
std::string parser_message(const CLI::ParseError &e) {
  std::string text = e.what();
  // Keeps what follows the first ": ", so a text ending in ": --foo" becomes "unknown option:
  // --foo".
  if (dynamic_cast<const CLI::ExtrasError *>(&e) != nullptr) {
    std::size_t colon = text.find(": ");
    return "unknown option: " + (colon == std::string::npos ? text : text.substr(colon + 2));
  }
  // The text before the colon is taken as the option's name, and the rest is replaced.
  if (dynamic_cast<const CLI::ArgumentMismatch *>(&e) != nullptr) {
    std::size_t colon = text.find(':');
    if (colon != std::string::npos) return text.substr(0, colon) + ": a value is missing";
  }
  // The wording fits the exclusions set in add_options; an exclusion between other options would
  // need its own message.
  if (dynamic_cast<const CLI::ExcludesError *>(&e) != nullptr)
    return "--local starts its own server: name no other server with it";
  // Lower case because the text follows "tarvik: ". The cast to unsigned char is needed as
  // tolower() is undefined for negative values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

int usage_failure(const std::string &message) {
  std::fprintf(stderr, "tarvik: %s\nTry 'tarvik --help' for more information.\n", message.c_str());
  return exit_code(exit_status::usage);
}

}  // namespace

std::optional<int> parse_options(int argc, const char *const *argv, settings *options) {
  CLI::App app("Measures latency, jitter and TCP throughput to a tarvik test server.", "tarvik");
  app.footer(footer());
  app.set_version_flag("-V,--version", "tarvik " TARVIK_VERSION_STRING);
  app.get_formatter()->column_width(24);
  app.usage("Usage: tarvik [OPTIONS] HOST[:PORT]...\n"
            "       tarvik [OPTIONS] --servers-file FILE\n"
            "       tarvik [OPTIONS] --local");

  raw_options raw;
  add_options(app, options, &raw);
  add_recording_options(app, &options->recording);
  try {
    app.parse(argc, argv);
    finish_options(raw, options);
  } catch (const CLI::Success &e) {
    app.exit(e);
    return exit_code(exit_status::ok);
  } catch (const CLI::ParseError &e) {
    return usage_failure(parser_message(e));
  } catch (const usage_error &e) {
    return usage_failure(e.message);
  }
  return std::nullopt;
}

}  // namespace tarvik::cli
