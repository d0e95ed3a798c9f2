#include "report/machine_formats.h"

#include <cstddef>
#include <optional>
#include <string>

#include "figures/loaded_latency.h"
#include "figures/stats.h"
#include "record/text_format.h"
#include "report/run_json.h"
#include "report/stdout_writes.h"

namespace tarvik::cli {
namespace {

constexpr const char *HEADER =
    "run,started,finished,server,status,ping_ms,jitter_ms,download_mbps,upload_mbps,"
    "duration_ms,ping_count,error,cause,idle_rtt_ms,download_loaded_ms,download_loaded_p90_ms,"
    "upload_loaded_ms,upload_loaded_p90_ms,bufferbloat_grade,loaded_probes,loaded_probes_failed,"
    "error_kind";

// The columns of the latency under load, at the end of the header.
constexpr std::size_t LOADED_LATENCY_COLUMNS = 8;

// The header when the session starts, so that a reader sees the columns even when the
// first run fails; a row when each run ends. Figures of tests that did not run or did
// not pass are empty fields.
class csv_output final : public output {
 public:
  explicit csv_output(std::FILE *stream) : stream_(stream) {}

  void session_started(const session_info &info) override {
    info_ = info;
    std::fprintf(stream_, "%s\n", HEADER);
    flush_output(stream_);
  }

  void run_finished(const run_result &run) override {
    std::string row = std::to_string(run.index) + "," + iso_time(run.started) + "," +
                      iso_time(run.finished) + "," + csv_field(info_.server_label()) + "," +
                      status_word(run.status);
    for (figure f : ALL_FIGURES) {
      std::optional<double> value = figure_value(run, f);
      row += ",";
      if (value) row += shortest_number(*value);
    }
    bool throughput = info_.selected(test_kind::download) || info_.selected(test_kind::upload);
    row += "," + std::to_string(throughput ? info_.duration_ms : 0);
    row += "," + std::to_string(info_.selected(test_kind::ping) ? info_.ping_count : 0);
    row += "," + csv_field(run.status == run_status::ok ? "" : run.error);
    row += "," + csv_field(run.status == run_status::ok ? "" : run.cause);
    row += loaded_latency_fields(run);
    // Last, so that the columns before it keep their places.
    error_kind kind = run.fault == error_kind::none ? error_kind::other : run.fault;
    row += "," + std::string(run.status == run_status::ok ? "" : error_kind_word(kind));
    std::fprintf(stream_, "%s\n", row.c_str());
    flush_output(stream_);
  }

 private:
  // Empty fields when the prober did not run or a figure could not be made.
  static std::string loaded_latency_fields(const run_result &run) {
    auto field = [](std::optional<double> value) {
      return "," + (value ? shortest_number(*value) : std::string());
    };
    if (!run.loaded_latency) return std::string(LOADED_LATENCY_COLUMNS, ',');
    std::optional<double> idle = idle_round_trip(run.idle_probes);
    std::string fields = field(idle);
    probe_counts loaded;
    for (test_kind kind : {test_kind::download, test_kind::upload}) {
      loaded_figures f = loaded_figures_of(run.of(kind).probes, idle);
      fields += field(f.median_ms) + field(f.p90_ms);
      loaded.made += f.counts.made;
      loaded.failed += f.counts.failed;
    }
    const char *grade = worst_grade(run);
    fields += "," + std::string(grade ? grade : "");
    return fields + "," + std::to_string(loaded.made) + "," + std::to_string(loaded.failed);
  }

  std::FILE *stream_;
  session_info info_;
};

}  // namespace

std::unique_ptr<output> make_csv_output(std::FILE *stream) {
  return std::make_unique<csv_output>(stream);
}

}  // namespace tarvik::cli
