// Ending the host process with a stalled transfer in flight must be quick
// and clean, whether main returns or another thread calls exit(), also
// with a transfer in every lane and one paused for its window.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "test_server.h"

// POSIX leaves this declaration to the program; passing it to posix_spawn gives the host the
// test's own environment.
extern char** environ;

namespace telvo_test {
namespace {

using namespace std::chrono_literals;

TEST(ProcessExit, WithStalledTransferInFlight) {
  TestServer server;
  for (const char* mode : {"return", "exit-thread", "return-busy", "exit-thread-busy",
                           "return-lanes", "exit-thread-lanes"}) {
    SCOPED_TRACE(mode);
    const std::string url = server.url("/stall");
    char* argv[] = {const_cast<char*>(TELVO_EXIT_HOST), const_cast<char*>(mode),
                    const_cast<char*>(url.c_str()), nullptr};
    // The pipe becomes the host's stdout, so its first output, the "exiting" line, marks the
    // moment from which the exit is timed.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t child;
    ASSERT_EQ(posix_spawn(&child, TELVO_EXIT_HOST, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy of the write end closed, a host that dies early hangs up the pipe:
    // poll returns 1 at once, and the exit status checked below tells the failure.
    close(out[1]);

    pollfd ready{out[0], POLLIN, 0};
    // The -lanes modes may take 8 s to fill their lanes and sleep 400 ms more, which 10 s still
    // covers.
    ASSERT_EQ(poll(&ready, 1, 10000), 1) << "the host never got to its exit";
    const auto exiting = std::chrono::steady_clock::now();
    int status = 0;
    pid_t done = 0;
    // WNOHANG yields 0 while the host runs, so a hung exit ends in SIGKILL after 10 s instead of
    // blocking the test.
    while ((done = waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() - exiting < 10s)
      std::this_thread::sleep_for(2ms);
    close(out[0]);
    if (done == 0) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      FAIL() << "the host did not exit";
    }
    const auto took = std::chrono::steady_clock::now() - exiting;
    EXPECT_TRUE(server.wait_for("/stall", 0ms));
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_LT(took, 1500ms);
    std::printf("exit with a stalled transfer (%s) took %lld ms\n", mode,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // The server outlives each mode, so its stalls and log are reset before the next host starts.
    server.release_stalls();
    server.clear_log();
  }
}

}  // namespace
}  // namespace telvo_test
