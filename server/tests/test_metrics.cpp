// The metrics page of the tarvik-server program, read the way Prometheus reads it: over
// HTTP from the running program, checked by promtool, its counters moved by real probes,
// downloads and uploads on the test port.
#include <sys/socket.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "running_program.h"
#include "test_support.h"

namespace tarvik::server::testing {
namespace {

struct http_reply {
  int status = 0;
  std::string head;
  std::string body;
};

// One request over a fresh connection to 127.0.0.1:port, read to the end; from the
// loopback address `source` when one is given, for a client that stands for another host.
http_reply http(int port, const std::string &request, const char *source = nullptr) {
  http_reply reply;
  unique_fd c = source == nullptr ? connect_loopback(port, false, 5000)
                                  : connect_like_a_link(port, {0, 0, source});
  if (!c || !send_text(c.get(), request)) {
    return reply;
  }
  std::string all;
  char buffer[8192];
  for (int reads = 0; reads < 10000; ++reads) {
    const ssize_t n = ::recv(c.get(), buffer, sizeof buffer, 0);
    if (n <= 0) {
      break;
    }
    all.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t blank = all.find("\r\n\r\n");
  if (all.rfind("HTTP/1.", 0) != 0 || blank == std::string::npos) {
    return reply;
  }
  reply.status = std::atoi(all.c_str() + 9);
  reply.head = all.substr(0, blank);
  reply.body = all.substr(blank + 4);
  return reply;
}

http_reply get(int port, const std::string &path, const char *source = nullptr) {
  return http(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
              source);
}

// The samples of a page, by name and labels as written ("name{a=\"b\"}").
std::map<std::string, double> samples_of(const std::string &page) {
  std::map<std::string, double> samples;
  std::istringstream lines(page);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t space = line.rfind(' ');
    if (line.empty() || line[0] == '#' || space == std::string::npos) {
      continue;
    }
    samples[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return samples;
}

// promtool's verdict on a page: its exit status and everything it printed.
int promtool_check(const std::string &page, std::string *said) {
  char path[] = "/tmp/tarvik-metrics-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) {
    return -1;
  }
  const bool written = ::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
  ::close(fd);
  int status = -1;
  if (written) {
    FILE *run = ::popen((std::string("promtool check metrics < ") + path + " 2>&1").c_str(), "r");
    if (run != nullptr) {
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, run) != nullptr) {
        *said += buffer;
      }
      status = ::pclose(run);
    }
  }
  ::unlink(path);
  return status;
}

// The program on a free test port and a free metrics port, both on loopback.
struct metered_program {
  program p{{"--listen", "127.0.0.1", "--port", "0", "--workers", "2", "--metrics", "127.0.0.1:0"}};
  int port = p.port(10000);
  int metrics_port = p.metrics_port(10000);
};

TEST(Metrics, PageIsValidAndCountsRealExchanges) {
  metered_program server;
  ASSERT_GT(server.port, 0);
  ASSERT_GT(server.metrics_port, 0);

  constexpr int PROBES = 5;
  for (int i = 0; i < PROBES; ++i) {
    unique_fd c = connect_loopback(server.port);
    ASSERT_TRUE(c && send_text(c.get(), "P12345678"));
    ASSERT_EQ(recv_exact(c.get(), 8).size(), 8u);
  }
  // A download read for a moment, then closed; an upload of a known size, then closed.
  std::uint64_t downloaded = 0;
  {
    unique_fd c = connect_loopback(server.port);
    ASSERT_TRUE(c && send_text(c.get(), "D"));
    const std::vector<unsigned char> got = recv_exact(c.get(), 1 << 20);
    downloaded = got.size();
    ASSERT_EQ(downloaded, 1u << 20);
  }
  constexpr std::size_t UPLOAD = 3 << 20;
  {
    unique_fd c = connect_loopback(server.port);
    ASSERT_TRUE(c && send_text(c.get(), "U"));
    ASSERT_TRUE(send_all(c.get(), std::vector<unsigned char>(UPLOAD, 0x5a)));
    ASSERT_EQ(::shutdown(c.get(), SHUT_WR), 0);
    EXPECT_EQ(wait_for_close(c.get(), 10000), close_kind::end_of_stream);
  }
  // The counts are made as each connection ends, on the workers, and its place is given
  // back just after: wait for the last of both.
  std::map<std::string, double> s;
  http_reply page;
  const bool counted = eventually(
      [&] {
        page = get(server.metrics_port, "/metrics");
        s = samples_of(page.body);
        return s["tarvik_server_connections_total{exchange=\"probe\",end=\"done\"}"] == PROBES &&
               s["tarvik_server_connections_total{exchange=\"download\",end=\"closed\"}"] +
                       s["tarvik_server_connections_total{exchange=\"download\",end=\"reset\"}"] +
                       s["tarvik_server_connections_total{exchange=\"download\",end=\"done\"}"] ==
                   1 &&
               s["tarvik_server_connections_total{exchange=\"upload\",end=\"done\"}"] == 1 &&
               s["tarvik_server_open_connections"] == 0;
      },
      10000);
  ASSERT_TRUE(counted) << page.body;
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos)
      << page.head;

  EXPECT_EQ(s["tarvik_server_probe_seconds_count"], PROBES);
  EXPECT_EQ(s["tarvik_server_probe_seconds_bucket{le=\"+Inf\"}"], PROBES);
  EXPECT_GT(s["tarvik_server_probe_seconds_sum"], 0.0);
  EXPECT_LE(s["tarvik_server_probe_seconds_bucket{le=\"1e-05\"}"],
            s["tarvik_server_probe_seconds_bucket{le=\"0.1\"}"]);
  EXPECT_EQ(s["tarvik_server_bytes_total{direction=\"received\"}"], static_cast<double>(UPLOAD));
  // Probe replies and what the download's client acknowledged: what it read, but for
  // the last few segments whose acknowledgement may still be delayed at the close.
  constexpr double UNACKNOWLEDGED = 256 * 1024;
  EXPECT_GE(s["tarvik_server_bytes_total{direction=\"sent\"}"],
            static_cast<double>(downloaded + 8 * PROBES) - UNACKNOWLEDGED);
  EXPECT_EQ(s["tarvik_server_streams{exchange=\"download\"}"], 0);
  EXPECT_EQ(s["tarvik_server_streams{exchange=\"upload\"}"], 0);
  EXPECT_EQ(s["tarvik_server_open_connections"], 0);
  EXPECT_GT(s["tarvik_server_queue_budget_bytes"], 0);
  EXPECT_EQ(s["tarvik_server_build_info{version=\"" TARVIK_SERVER_VERSION "\"}"], 1);
  EXPECT_GT(s["process_start_time_seconds"], 1.5e9);
  EXPECT_GT(s["process_resident_memory_bytes"], 0);
  EXPECT_GT(s["process_open_fds"], 0);
  EXPECT_GE(s["process_max_fds"], s["process_open_fds"]);
  EXPECT_EQ(s.count("process_cpu_seconds_total"), 1u);

  std::string said;
  EXPECT_EQ(promtool_check(page.body, &said), 0) << said;
  EXPECT_EQ(said, "") << "promtool advises: " << said;
}

// The words of the labels are what dashboards and alerts select on: every exchange with
// every end, and every limit, is listed by the same word from the first scrape on.
TEST(Metrics, EveryExchangeEndAndLimitIsListedByItsWord) {
  metered_program server;
  ASSERT_GT(server.metrics_port, 0);
  const http_reply page = get(server.metrics_port, "/metrics");
  ASSERT_EQ(page.status, 200);
  const std::map<std::string, double> s = samples_of(page.body);

  const char *const exchanges[] = {"probe", "download", "upload", "none"};
  const char *const ends[] = {"done",
                              "ended",
                              "closed",
                              "reset",
                              "invalid",
                              "excess",
                              "timeout",
                              "stalled",
                              "stream_limit",
                              "limit_total",
                              "limit_per_address",
                              "limit_per_network",
                              "limit_queue_budget",
                              "evicted",
                              "stopped",
                              "error"};
  std::set<std::string> expected;
  for (const char *exchange : exchanges) {
    for (const char *end : ends) {
      expected.insert("tarvik_server_connections_total{exchange=\"" + std::string(exchange) +
                      "\",end=\"" + end + "\"}");
    }
  }
  const char *const refusals[] = {"limit_total", "limit_per_address", "limit_per_network",
                                  "descriptors", "queue_budget"};
  for (const char *reason : refusals) {
    expected.insert("tarvik_server_refused_total{reason=\"" + std::string(reason) + "\"}");
    if (std::string(reason) != "descriptors") {  // a lack of descriptors never evicts
      expected.insert("tarvik_server_evicted_total{reason=\"" + std::string(reason) + "\"}");
    }
  }
  std::set<std::string> listed;
  for (const auto &[name, value] : s) {
    if (name.starts_with("tarvik_server_connections_total") ||
        name.starts_with("tarvik_server_refused_total") ||
        name.starts_with("tarvik_server_evicted_total")) {
      listed.insert(name);
      EXPECT_EQ(value, 0) << name << " on a server that has served nobody";
    }
  }
  EXPECT_EQ(listed, expected);
}

TEST(Metrics, RunningStreamsAreGauged) {
  metered_program server;
  ASSERT_GT(server.metrics_port, 0);
  unique_fd down = connect_loopback(server.port);
  unique_fd up = connect_loopback(server.port);
  ASSERT_TRUE(down && send_text(down.get(), "D"));
  ASSERT_TRUE(up && send_text(up.get(), "U") && send_text(up.get(), std::string(1 << 16, 'x')));
  ASSERT_EQ(recv_exact(down.get(), 1 << 16).size(), 1u << 16);
  std::map<std::string, double> s;
  EXPECT_TRUE(eventually(
      [&] {
        s = samples_of(get(server.metrics_port, "/metrics").body);
        return s["tarvik_server_streams{exchange=\"download\"}"] == 1 &&
               s["tarvik_server_streams{exchange=\"upload\"}"] == 1 &&
               s["tarvik_server_open_connections"] == 2;
      },
      10000));
  // A download that is not read keeps data queued in the kernel, in the budget.
  EXPECT_TRUE(eventually(
      [&] {
        s = samples_of(get(server.metrics_port, "/metrics").body);
        return s["tarvik_server_queued_bytes"] > 0;
      },
      10000));
}

// A long stream's bytes are on the page while it runs, not only once it has ended: a
// download's as its client takes them, an upload's as they arrive, scraped twice in the
// middle of each stream so that the counter is seen to move on, not to jump once.
TEST(Metrics, BytesOfRunningStreamsAreCountedAsTheyMove) {
  metered_program server;
  ASSERT_GT(server.metrics_port, 0);
  const std::string sent = "tarvik_server_bytes_total{direction=\"sent\"}";
  const std::string received = "tarvik_server_bytes_total{direction=\"received\"}";
  constexpr std::size_t PIECE = 8 << 20;
  std::map<std::string, double> s;
  // Waits for the counter to reach `at_least` while the stream still runs.
  const auto counted_while_running = [&](const std::string &counter, double at_least,
                                         const char *gauge) {
    return eventually(
               [&] {
                 s = samples_of(get(server.metrics_port, "/metrics").body);
                 return s[counter] >= at_least;
               },
               10000) &&
           s[std::string("tarvik_server_streams{exchange=\"") + gauge + "\"}"] == 1;
  };
  {
    unique_fd down = connect_loopback(server.port);
    ASSERT_TRUE(down && send_text(down.get(), "D"));
    for (std::size_t piece = 1; piece <= 2; ++piece) {
      // What the client has read, it has acknowledged: every byte of it counts.
      ASSERT_EQ(recv_exact(down.get(), PIECE).size(), PIECE);
      EXPECT_TRUE(counted_while_running(sent, static_cast<double>(piece * PIECE), "download"))
          << "piece " << piece << ": " << s[sent] << " counted";
    }
    EXPECT_EQ(s["tarvik_server_connections_total{exchange=\"download\",end=\"done\"}"], 0);
  }
  {
    unique_fd up = connect_loopback(server.port);
    ASSERT_TRUE(up && send_text(up.get(), "U"));
    for (std::size_t piece = 1; piece <= 2; ++piece) {
      ASSERT_TRUE(send_all(up.get(), std::vector<unsigned char>(PIECE, 0x5a)));
      EXPECT_TRUE(counted_while_running(received, static_cast<double>(piece * PIECE), "upload"))
          << "piece " << piece << ": " << s[received] << " counted";
      EXPECT_LE(s[received], static_cast<double>(piece * PIECE));
    }
    ASSERT_EQ(::shutdown(up.get(), SHUT_WR), 0);
    EXPECT_EQ(wait_for_close(up.get(), 10000), close_kind::end_of_stream);
  }
  // Counted as it moved, and not once more at its end.
  EXPECT_TRUE(eventually(
      [&] {
        s = samples_of(get(server.metrics_port, "/metrics").body);
        return s["tarvik_server_connections_total{exchange=\"upload\",end=\"done\"}"] == 1;
      },
      10000));
  EXPECT_EQ(s[received], static_cast<double>(2 * PIECE));
}

struct reply_case {
  const char *name;
  std::string request;
  int status;
};

void PrintTo(const reply_case &c, std::ostream *out) { *out << c.name; }

class MetricsReply : public ::testing::TestWithParam<reply_case> {};

TEST_P(MetricsReply, AnswersWithTheRightStatus) {
  metered_program server;
  ASSERT_GT(server.metrics_port, 0);
  EXPECT_EQ(http(server.metrics_port, GetParam().request).status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, MetricsReply,
    ::testing::Values(
        reply_case{"metrics", "GET /metrics HTTP/1.0\r\n\r\n", 200},
        reply_case{"health", "GET /health HTTP/1.0\r\n\r\n", 200},
        reply_case{"health_head", "HEAD /health HTTP/1.0\r\n\r\n", 200},
        reply_case{"post_health", "POST /health HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", 405},
        reply_case{"root", "GET / HTTP/1.0\r\n\r\n", 404},
        reply_case{"other_path", "GET /metrics/more HTTP/1.0\r\n\r\n", 404},
        reply_case{"post", "POST /metrics HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", 405},
        reply_case{"delete", "DELETE /metrics HTTP/1.0\r\n\r\n", 405},
        // Headers past the connection's memory: refused, never taken in.
        reply_case{"huge_header",
                   "GET /metrics HTTP/1.0\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n",
                   431}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(Metrics, PortInUseIsAClearErrorWithStatus2) {
  metered_program first;
  ASSERT_GT(first.metrics_port, 0);
  program second({"--listen", "127.0.0.1", "--port", "0", "--metrics",
                  "127.0.0.1:" + std::to_string(first.metrics_port)});
  EXPECT_EQ(second.wait_exit(10000), 2);
  EXPECT_NE(second.err().find("metrics on 127.0.0.1:" + std::to_string(first.metrics_port)),
            std::string::npos)
      << second.err();
}

// A stop signal turns /health to 503 at once; with a grace the server goes on serving
// (the page, a running download, a new probe) until the grace ends or a second signal
// comes, and then stops cleanly.
TEST(Metrics, HealthSaysStoppingFromTheStopSignalWhileTheServerServesOn) {
  program p({"--listen", "127.0.0.1", "--port", "0", "--workers", "2", "--metrics", "127.0.0.1:0",
             "--stop-grace-ms", "60000"});
  const int port = p.port(10000);
  const int metrics_port = p.metrics_port(10000);
  ASSERT_GT(metrics_port, 0) << p.err();
  EXPECT_EQ(get(metrics_port, "/health").status, 200);
  unique_fd download = connect_loopback(port);
  ASSERT_TRUE(send_text(download.get(), "D"));
  ASSERT_EQ(recv_exact(download.get(), 1 << 16).size(), 1u << 16);

  p.signal(SIGTERM);
  ASSERT_NE(p.wait_for_line("stopping in 60000 ms", 10000), "") << p.err();
  const http_reply health = get(metrics_port, "/health");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "stopping\n");
  EXPECT_EQ(get(metrics_port, "/metrics").status, 200);
  EXPECT_EQ(recv_exact(download.get(), 1 << 20).size(), 1u << 20) << "the running download stopped";
  {
    unique_fd probe = connect_loopback(port);
    ASSERT_TRUE(probe && send_text(probe.get(), "P12345678"));
    EXPECT_EQ(recv_exact(probe.get(), 8).size(), 8u) << "a new probe was not answered";
  }
  // The second signal ends the grace of a minute at once.
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.err();
  EXPECT_NE(wait_for_close(download.get(), 5000), close_kind::still_open);
  const std::string &err = p.err();
  const std::size_t grace = err.find("SIGTERM: stopping in 60000 ms");
  const std::size_t second = err.find("stopping at once on a second SIGTERM");
  const std::size_t stopped = err.find("tarvik-server: stopped");
  ASSERT_NE(stopped, std::string::npos) << err;
  EXPECT_LT(grace, second) << err;
  EXPECT_LT(second, stopped) << err;
}

// Clients that send a byte a second, never a whole request: silence never comes, so only
// the limit on a request's whole time ends them; and those of one address hold only
// their share of the listener. A scraper from a third address is answered throughout.
TEST(Metrics, TricklingClientsFromTwoAddressesLeaveRoomAndAreCut) {
  metered_program server;
  ASSERT_GT(server.metrics_port, 0);
  constexpr int PER_SOURCE = 8;
  const char *const sources[] = {"127.0.0.2", "127.0.0.3"};
  struct trickler {
    unique_fd fd;
    bool closed = false;
  };
  std::vector<trickler> tricklers;
  for (const char *source : sources) {
    for (int i = 0; i < PER_SOURCE; ++i) {
      trickler t{connect_like_a_link(server.metrics_port, {0, 0, source})};
      ASSERT_TRUE(t.fd) << source;
      tricklers.push_back(std::move(t));
    }
  }
  const std::string request = "GET /metrics HTTP/1.1\r\nX-Trickle: " + std::string(64, 'a');
  const auto started = std::chrono::steady_clock::now();
  int scrapes = 0;
  int answered = 0;
  std::size_t open_after_a_second = tricklers.size();
  // A byte a second on each, and a scrape from elsewhere, for 12 s at most: the request
  // time (5 s) and more.
  for (int second = 0; second < 12; ++second) {
    std::size_t open = 0;
    for (trickler &t : tricklers) {
      if (!t.closed) {
        const bool sent =
            ::send(t.fd.get(), request.data() + second, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
        pollfd watch{t.fd.get(), POLLIN, 0};
        t.closed = !sent || (::poll(&watch, 1, 0) == 1 &&
                             wait_for_close(t.fd.get(), 100) != close_kind::still_open);
      }
      open += t.closed ? 0 : 1;
    }
    if (second == 1) {
      open_after_a_second = open;
    }
    ++scrapes;
    answered += get(server.metrics_port, "/metrics", "127.0.0.4").status == 200 ? 1 : 0;
    if (open == 0 && second >= 6) {
      break;
    }
    std::this_thread::sleep_until(started + std::chrono::seconds(second + 1));
  }
  EXPECT_EQ(answered, scrapes) << "scrapes from a third address went unanswered";
  // Four of each address's eight were kept, the others closed at once.
  EXPECT_LE(open_after_a_second, 2u * 4u);
  EXPECT_GT(open_after_a_second, 0u);
  const auto cut =
      std::count_if(tricklers.begin(), tricklers.end(), [](const trickler &t) { return t.closed; });
  EXPECT_EQ(cut, static_cast<std::ptrdiff_t>(tricklers.size()))
      << "trickling clients outlived the request time";
}

}  // namespace
}  // namespace tarvik::server::testing
