/*
 * Turns argv into a cli_options. CLI11 converts and checks the values; the server text, the
 * duration in seconds, the test names and the format name go into locals of parse_options first
 * and are mapped to their final types after parsing. add_options only registers pointers to those
 * locals, so they must stay alive until app.parse has filled them. An empty result means that the
 * command should go on; a number is the exit status to end with, and the options may then be only
 * partly filled.
 */
#include "options.h"

#include <CLI/CLI.hpp>
#include <cmath>
#include <map>
#include <tarvik.h>

namespace tarvik::cli {
namespace {

// In seconds, and compared after the unit has been applied. The lower limit is exactly 1 ms, the
// smallest duration that duration_ms can hold apart from zero.
constexpr double MIN_DURATION_S = 0.001;
// The help texts write this limit and the one for repeats out as words, so a change here needs one
// there too.
constexpr double MAX_DURATION_S = 600.0;
constexpr int MAX_REPEAT = 100;

const char *const FOOTER = R"(Examples:
  tarvik --local                       see it work against a server on loopback
  tarvik speed.example.net             full test against port 9000
  tarvik [2001:db8::5]:9100 -d 5s      5 seconds of download and 5 of upload
  tarvik host -t ping,download -n 5    5 runs without upload, with a summary
  tarvik host --format json | jq .download_mbps

Exit status: 0 when every test passed, 1 when a test failed, 2 for a usage error,
130 when cancelled with Ctrl-C.)";

// Options that take one value keep the last one given, so that a script can append to
// a command line that already has the option. --tests takes one list per use and adds
// it to the lists given before, so that it never swallows the server argument.
void add_options(CLI::App &app, cli_options *options, std::string *target_text, double *duration_s,
                 std::vector<std::string> *test_names, std::string *format_name) {
  // The texts after the option names are written out here, in place of the ones CLI11
  // would derive from the validators.
  CLI::Option *server =
      app.add_option("server", *target_text, "Test server: HOST, HOST:PORT, [IPv6]:PORT or IPv6")
          ->option_text("HOST[:PORT]");
  CLI::Option *local =
      app.add_flag("--local", options->local,
                   "Start a test server on loopback on a free port and test against it")
          ->option_text(" ");
  // Giving both is a parse error, so the code after parsing never has to decide between them.
  server->excludes(local);

  // The transform runs before the check, so the range sees seconds whatever unit was typed: 500ms
  // becomes 0.5, 1min becomes 60, and a bare 1.5 stays 1.5.
  app.add_option("-d,--duration", *duration_s,
                 "Length of the download test and of the upload test, each:\n"
                 "10s (the default), 500ms, 1.5, 1min; at most 10min")
      ->transform(CLI::AsNumberWithUnit(
          std::map<std::string, double>{{"ms", 0.001}, {"s", 1.0}, {"min", 60.0}}))
      ->check(CLI::Range(MIN_DURATION_S, MAX_DURATION_S))
      ->option_text("TIME")
      ->take_last();
  app.add_option("-c,--count", options->ping_count,
                 "Number of latency probes, 1 to 1000 (default 10)")
      ->check(CLI::Range(1, 1000))
      ->option_text("N")
      ->take_last();
  app.add_option("-t,--tests", *test_names,
                 "Tests to run, from ping,download,upload (default: all three)")
      ->delimiter(',')
      ->allow_extra_args(false)
      ->check(CLI::IsMember({"ping", "download", "upload"}))
      ->option_text("LIST");
  app.add_option("-n,--repeat", options->repeat,
                 "Run the tests N times, 1 to 100, and show median, min and max")
      ->check(CLI::Range(1, MAX_REPEAT))
      ->option_text("N")
      ->take_last();
  app.add_option("-f,--format", *format_name, "Output: human (the default), json, jsonl or csv")
      ->check(CLI::IsMember({"human", "json", "jsonl", "csv"}))
      ->option_text("FORMAT")
      ->take_last();
  app.add_flag("-q,--quiet", options->quiet, "Print the summary alone (human output)")
      ->option_text(" ");
  app.add_option("--plot", options->plot_path, "Write a chart of the throughput over time, as SVG")
      ->option_text("FILE.svg")
      ->take_last();
}

// The tests in their fixed order (ping, download, upload), each once, whatever order
// and repetitions the command line had.
std::vector<test_kind> selected_tests(const std::vector<std::string> &names) {
  std::vector<test_kind> tests;
  // The outer loop runs over the fixed list and not over the names, which gives both the order and
  // the uniqueness: upload,ping,upload yields ping, upload. With no names, each test is wanted.
  for (test_kind kind : ALL_TESTS) {
    bool wanted = names.empty();
    for (const std::string &name : names) wanted = wanted || test_from_name(name) == kind;
    if (wanted) tests.push_back(kind);
  }
  return tests;
}

output_format format_from_name(const std::string &name) {
  if (name == "json") return output_format::json;
  if (name == "jsonl") return output_format::jsonl;
  if (name == "csv") return output_format::csv;
  // Reached for "human" alone, as the membership check on the option has already refused other
  // names. A format added there needs a line here, or it would silently print as human.
  return output_format::human;
}

}  // namespace

std::optional<int> parse_options(int argc, const char *const *argv, cli_options *options) {
  CLI::App app("Measures latency, jitter and TCP throughput to a tarvik test server.", "tarvik");
  app.footer(FOOTER);
  app.set_version_flag("-V,--version", "tarvik " TARVIK_VERSION_STRING);
  app.get_formatter()->column_width(24);
  app.usage("Usage: tarvik [OPTIONS] HOST[:PORT]\n       tarvik [OPTIONS] --local");

  std::string target_text;
  double duration_s = 10.0;
  std::vector<std::string> test_names;
  std::string format_name = "human";
  add_options(app, options, &target_text, &duration_s, &test_names, &format_name);

  try {
    app.parse(argc, argv);
    // Done inside the try block so that a bad server is reported in the same way as CLI11's own
    // errors. With --local the server field is left as the caller set it.
    if (!options->local) {
      // The option itself cannot be marked as required, because --local stands in for it.
      if (target_text.empty()) throw CLI::RequiredError("a server (HOST[:PORT]) or --local");
      std::string why;
      std::optional<target> server = parse_target(target_text, &why);
      if (!server) throw CLI::ValidationError("server", "'" + target_text + "': " + why);
      options->server = *server;
    }
  } catch (const CLI::ParseError &e) {
    // Help and version requests arrive here too, as exceptions with code 0; exit prints the
    // fitting text and returns the code. CLI11's various error codes are all folded into the one
    // usage status.
    int status = app.exit(e);
    return status == 0 ? EXIT_OK : EXIT_USAGE;
  }
  // Rounded, not cut off: 1.005 * 1000.0 is slightly below 1005 in binary, and a plain cast would
  // give 1004.
  options->duration_ms = static_cast<int>(std::lround(duration_s * 1000.0));
  // The range check already ensures at least 1; this keeps zero out should the lower limit be
  // reduced.
  if (options->duration_ms < 1) options->duration_ms = 1;
  options->tests = selected_tests(test_names);
  options->format = format_from_name(format_name);
  return std::nullopt;
}

}  // namespace tarvik::cli
