// A host program that keeps the default action for SIGPIPE, which ends the process,
// must survive servers that vanish while the library sends to them. This executable
// makes sure of that default itself (a parent may have left SIGPIPE ignored, and an
// ignored disposition survives exec), and first proves that the signal really is
// delivered here, so that surviving means something.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "library_fixture.h"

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

struct vanishing_case {
  const char *name;
  upload_behaviour server;
};

class VanishingUploadServer : public DefaultSigpipe, public ::testing::WithParamInterface<vanishing_case> {};

TEST_P(VanishingUploadServer, GivesSendFailedAndNoSignal) {
  server_script script;
  script.upload = GetParam().server;
  script.upload_bytes = 65536;
  fake_server &server = serve(script);
  EXPECT_EQ(tarvik_upload(server.host(), server.port(), 2000), -1.0);
  EXPECT_STREQ(tarvik_last_error(), "Send failed");
  // Later sends on a dead connection, the ones that raise SIGPIPE, happen in a full run
  // too: its upload stage meets the same server.
  EXPECT_EQ(tarvik_run_all(server.host(), server.port(), 200), -1);
  EXPECT_STREQ(tarvik_last_error(), "Send failed");
}

const vanishing_case vanishing_cases[] = {
    {"reset", upload_behaviour::reset_early},
    {"close", upload_behaviour::close_early},
};

INSTANTIATE_TEST_SUITE_P(Servers, VanishingUploadServer, ::testing::ValuesIn(vanishing_cases),
                         named_case());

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

}  // namespace
