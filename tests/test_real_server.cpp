// The library against the real test server, embedded in this process and listening on
// a loopback port that the kernel chooses: the happy path of every test, with the
// server's own account of each connection checked against the library's results.
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "library_fixture.h"
#include "server.h"

using namespace tarvik_test;
using namespace std::chrono_literals;

namespace {

// The server embedded in this process, one worker, on a loopback port.
class real_server_test : public library_test {
 protected:
  void start_server(const char *address, double rate_cap_mbps = 0.0) {
    tarvik::server::config cfg;
    cfg.listen = {address};
    cfg.ports = {0};
    cfg.workers = 1;
    cfg.limit.rate_cap_mbps = rate_cap_mbps;
    cfg.on_connection = [this](const tarvik::server::connection_record &record) {
      std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back(record);
      logged_.notify_all();
    };
    server_ = std::make_unique<tarvik::server::server>(cfg);
    std::string error;
    ASSERT_TRUE(server_->start(&error)) << error;
    port_ = server_->bound_ports().front();
  }

  void TearDown() override {
    if (server_) server_->stop();
    server_.reset();
    library_test::TearDown();
  }

  // The server logs a connection when it has finished with it, a moment after the
  // client has gone; this waits for `count` of them.
  std::vector<tarvik::server::connection_record> wait_for_records(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    logged_.wait_for(lock, 3000ms, [&] { return records_.size() >= count; });
    return records_;
  }

  // The request byte that chose the exchange; '?' for none.
  static char request_letter(tarvik::server::exchange_kind exchange) {
    switch (exchange) {
      case tarvik::server::exchange_kind::probe:
        return 'P';
      case tarvik::server::exchange_kind::download:
        return 'D';
      case tarvik::server::exchange_kind::upload:
        return 'U';
      case tarvik::server::exchange_kind::none:
        break;
    }
    return '?';
  }

  static std::string exchanges_of(const std::vector<tarvik::server::connection_record> &records) {
    std::string exchanges;
    for (const auto &record : records) exchanges += request_letter(record.exchange);
    return exchanges;
  }

  int port_ = 0;

 private:
  std::unique_ptr<tarvik::server::server> server_;
  std::mutex mutex_;
  std::condition_variable logged_;
  std::vector<tarvik::server::connection_record> records_;
};

class RealServer : public real_server_test, public ::testing::WithParamInterface<const char *> {
 protected:
  void SetUp() override {
    real_server_test::SetUp();
    start_server(GetParam());
  }

  const char *host() const { return GetParam(); }
};

TEST_P(RealServer, PingMeasuresTenProbesOnTenConnections) {
  record_ticks();
  const double mean = tarvik_ping(host(), port_, 10);
  ASSERT_GE(mean, 0.0) << tarvik_last_error();
  EXPECT_EQ(recorded_ticks().size(), 10u);
  const snapshot now = current_snapshot();
  EXPECT_EQ(now.phase, "complete");
  EXPECT_EQ(now.ping_ms, mean);
  EXPECT_EQ(exchanges_of(wait_for_records(10)), "PPPPPPPPPP");
}

TEST_P(RealServer, DownloadCountsNoMoreThanTheServerSent) {
  record_ticks();
  const double mbps = tarvik_download(host(), port_, 300);
  ASSERT_GT(mbps, 0.0) << tarvik_last_error();
  const auto records = wait_for_records(1);
  ASSERT_EQ(exchanges_of(records), "D");
  EXPECT_LE(mbps, static_cast<double>(records[0].bytes) * 8 / 1e6 / 0.3);
  EXPECT_EQ(current_snapshot().download_mbps, mbps);
  EXPECT_EQ(recorded_ticks().back().value, mbps);
}

TEST_P(RealServer, UploadRateMatchesWhatTheServerReceived) {
  const auto start = std::chrono::steady_clock::now();
  const double mbps = tarvik_upload(host(), port_, 300);
  const double elapsed = ms_since(start);
  ASSERT_GT(mbps, 0.0) << tarvik_last_error();
  const auto records = wait_for_records(1);
  ASSERT_EQ(exchanges_of(records), "U");
  // Every byte that the client counted reached the server before the end of stream;
  // what was still in flight when the time ran out arrived too, uncounted.
  const double implied_seconds = static_cast<double>(records[0].bytes) * 8 / 1e6 / mbps;
  EXPECT_GE(implied_seconds, 0.3);
  const double uncounted_at_most =
      static_cast<double>(records[0].bytes) - mbps * 1e6 / 8 * (elapsed / 1000.0);
  EXPECT_LE(uncounted_at_most, in_flight_limit_bytes());
  EXPECT_EQ(current_snapshot().upload_mbps, mbps);
}

TEST_P(RealServer, FullRunFillsEveryResult) {
  record_ticks();
  ASSERT_EQ(tarvik_run_all(host(), port_, 300), 0) << tarvik_last_error();
  EXPECT_STREQ(tarvik_last_error(), "");
  const snapshot now = current_snapshot();
  EXPECT_EQ(now.server, std::string(host()) + ":" + std::to_string(port_));
  EXPECT_EQ(now.phase, "complete");
  EXPECT_GT(now.ping_ms, 0.0);
  EXPECT_GE(now.jitter_ms, 0.0);
  EXPECT_GT(now.download_mbps, 0.0);
  EXPECT_GT(now.upload_mbps, 0.0);
  EXPECT_EQ(now.duration_ms, 300);
  const auto ticks = recorded_ticks();
  ASSERT_FALSE(ticks.empty());
  EXPECT_EQ(ticks.back().phase, "complete");
  EXPECT_EQ(ticks.back().percent, 100);
  EXPECT_EQ(ticks.back().value, 0.0);
  EXPECT_EQ(exchanges_of(wait_for_records(12)), "PPPPPPPPPPDU");
}

INSTANTIATE_TEST_SUITE_P(Loopback, RealServer, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto &case_info) {
                           return std::string(case_info.index == 0 ? "ipv4" : "ipv6");
                         });

// A server that paces every stream to a known rate, so that the true rate of a test is
// known: the figures of the library must tell that rate, not what the client's kernel
// took in or what an early moment of the test suggested.
class CappedServer : public real_server_test {
 protected:
  static constexpr double CAP_MBPS = 20.0;

  void SetUp() override {
    real_server_test::SetUp();
    start_server("127.0.0.1", CAP_MBPS);
  }

  // The regular reports from the second slot on; the first one carries 0.0 by rule.
  static std::vector<tick_record> regular_reports(const char *phase) {
    std::vector<tick_record> reports;
    for (const tick_record &tick : recorded_ticks()) {
      if (tick.phase == phase && tick.percent > 0 && tick.percent < 100) reports.push_back(tick);
    }
    return reports;
  }
};

// The send buffer takes in megabytes at once that a slow link carries for seconds, so a
// count of accepted bytes reads far above the cap; the server's acknowledgements do not.
TEST_F(CappedServer, UploadReportsWhatTheServerTookInNotWhatTheKernelAccepted) {
  record_ticks();
  const double mbps = tarvik_upload("127.0.0.1", port_, 1000);
  ASSERT_GT(mbps, 0.0) << tarvik_last_error();
  EXPECT_GT(mbps, CAP_MBPS * 0.25);
  // The server's own receive buffer, acknowledged but not yet read, is the only excess.
  EXPECT_LT(mbps, CAP_MBPS * 1.15);
  const auto reports = regular_reports("upload");
  ASSERT_GE(reports.size(), 3u);
  for (const tick_record &tick : reports) {
    EXPECT_LT(tick.value, CAP_MBPS * 1.3) << "at " << tick.percent << " %";
  }
}

// Each report divides the bytes counted at its call by the time elapsed at that call.
// The second report, for slot 100 ms made at about 200 ms, read twice the rate when it
// divided by the slot's time instead. The cap is the bound that matters; the floors only
// catch a rate that is lost, since on a loaded machine (sanitizer builds side by side)
// the paced server itself falls well behind its cap.
TEST_F(CappedServer, DownloadProgressTellsThePacedRate) {
  record_ticks();
  const double mbps = tarvik_download("127.0.0.1", port_, 1000);
  ASSERT_GT(mbps, 0.0) << tarvik_last_error();
  EXPECT_GT(mbps, CAP_MBPS * 0.25);
  EXPECT_LT(mbps, CAP_MBPS * 1.1);
  const auto reports = regular_reports("download");
  ASSERT_GE(reports.size(), 3u);
  for (const tick_record &tick : reports) {
    EXPECT_GT(tick.value, CAP_MBPS * 0.1) << "at " << tick.percent << " %";
    EXPECT_LT(tick.value, CAP_MBPS * 1.2) << "at " << tick.percent << " %";
  }
}

}  // namespace
