// How a throughput test ends other than by running its full length, download and upload
// alike, over one table of directions: time that runs out at once, and servers that
// close or reset in the middle. Every case runs in a host program that keeps the default
// action for SIGPIPE, which ends the process, so a vanishing server must give a failure
// and never a signal. This executable makes sure of that default itself (a parent may
// have left SIGPIPE ignored, and an ignored disposition survives exec), and first proves
// that the signal really is delivered here, so that surviving means something.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "library_fixture.h"
#include "transfer_direction.h"

using namespace tarvik_test;

namespace {

class DefaultSigpipe : public library_test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_DFL);
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
    library_test::SetUp();
  }
};

TEST_F(DefaultSigpipe, WritingToAClosedPeerKillsAProcessHere) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) _exit(2);
    close(ends[1]);
    const char byte = 'x';
    [[maybe_unused]] const auto written = write(ends[0], &byte, 1);
    _exit(3);  // reached only when SIGPIPE did not end the process
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
}

TEST_F(DefaultSigpipe, ProbeAndDownloadServersThatResetAreFailuresNotSignals) {
  server_script script;
  script.ping = ping_behaviour::reset;
  script.download = download_behaviour::reset_mid_stream;
  script.download_bytes = 1u << 20;
  fake_server &server = serve(script);
  EXPECT_EQ(tarvik_ping(server.host(), server.port(), 3), -1.0);
  EXPECT_STREQ(tarvik_last_error(), "Ping timeout");
  EXPECT_EQ(tarvik_download(server.host(), server.port(), 2000), -1.0);
  EXPECT_STREQ(tarvik_last_error(), "Recv failed");
}

// A test whose time runs out at once still makes its one closing report and succeeds.
struct at_once_case {
  const char *name;
  const transfer_direction *way;
  server_script script;
  bool nothing_arrives;  // the server sends nothing, so the rate is exactly 0
};

server_script silent_download() {
  server_script script;
  script.download = download_behaviour::silent;
  return script;
}

class TimeRunsOutAtOnce : public DefaultSigpipe,
                          public ::testing::WithParamInterface<at_once_case> {};

TEST_P(TimeRunsOutAtOnce, TheTestStillSucceedsWithOneClosingReport) {
  const at_once_case &c = GetParam();
  fake_server &server = serve(c.script);
  record_ticks();
  const double mbps = c.way->run(server.host(), server.port(), 1);
  ASSERT_GE(mbps, 0.0) << tarvik_last_error();
  if (c.nothing_arrives) {
    EXPECT_EQ(mbps, 0.0);
  }
  EXPECT_EQ(current_snapshot().phase, "complete");
  const auto ticks = recorded_ticks();
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(ticks[0].phase, c.way->phase);
  EXPECT_EQ(ticks[0].percent, 100);
  EXPECT_EQ(ticks[0].value, mbps);
}

const at_once_case at_once_cases[] = {
    {"download_silent_server", &DOWNLOAD, silent_download(), true},
    {"upload_reading_server", &UPLOAD, server_script{}, false},
};

INSTANTIATE_TEST_SUITE_P(Directions, TimeRunsOutAtOnce, ::testing::ValuesIn(at_once_cases),
                         named_case());

// A server that serves one test well and then ends the next one in the middle of its
// stream, by closing or by resetting the connection.
struct early_end_case {
  const char *name;
  const transfer_direction *way;
  server_script script;
  const char *message;
};

server_script download_ending(download_behaviour behaviour) {
  server_script script;
  script.download = behaviour;
  script.download_bytes = 1u << 20;
  script.download_good_first = 1;
  return script;
}

server_script upload_ending(upload_behaviour behaviour) {
  server_script script;
  script.upload = behaviour;
  script.upload_bytes = 256u << 10;
  script.upload_good_first = 1;
  return script;
}

class EarlyEnd : public DefaultSigpipe, public ::testing::WithParamInterface<early_end_case> {};

TEST_P(EarlyEnd, FailsWithItsMessageKeepsTheEarlierResultAndRaisesNoSignal) {
  const early_end_case &c = GetParam();
  fake_server &server = serve(c.script);
  const double earlier = c.way->run(server.host(), server.port(), 100);
  ASSERT_GT(earlier, 0.0) << tarvik_last_error();

  record_ticks();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.way->run(server.host(), server.port(), 5000), -1.0);
  EXPECT_LT(ms_since(start), 2000.0);
  EXPECT_STREQ(tarvik_last_error(), c.message);
  const snapshot now = current_snapshot();
  EXPECT_EQ(now.phase, "error");
  EXPECT_EQ(now.*c.way->figure, earlier) << "a failed test keeps the earlier result";
  for (const auto &tick : recorded_ticks()) {
    EXPECT_NE(tick.thread, std::this_thread::get_id()) << "a failed test makes no closing report";
  }

  // Later sends on a dead connection, the ones that raise SIGPIPE, happen in a full run
  // too: its stage of this direction meets the same server.
  EXPECT_EQ(tarvik_run_all(server.host(), server.port(), 200), -1);
  EXPECT_STREQ(tarvik_last_error(), c.message);
}

const early_end_case early_end_cases[] = {
    {"download_reset", &DOWNLOAD, download_ending(download_behaviour::reset_mid_stream),
     "Recv failed"},
    {"upload_close", &UPLOAD, upload_ending(upload_behaviour::close_early), "Send failed"},
    {"upload_reset", &UPLOAD, upload_ending(upload_behaviour::reset_early), "Send failed"},
};

INSTANTIATE_TEST_SUITE_P(Servers, EarlyEnd, ::testing::ValuesIn(early_end_cases), named_case());

}  // namespace
