// Ending the host process must be quick and clean with the worker idle or
// in a stalled transfer, in one lane or in every lane, whether main returns
// or another thread calls exit(). Windows ends the worker before telvo.dll
// is detached, so the detach must not wait for it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "host_process.h"
#include "test_server.h"

namespace telvo_test {
namespace {

using namespace std::chrono_literals;

TEST(ProcessExit, QuickWithWorkerIdleOrInStalledTransfer) {
  TestServer server;
  for (const char* state : {"idle", "busy", "lanes", "lanes-shut-down"}) {
    for (const char* how : {"return", "exit-thread"}) {
      SCOPED_TRACE(std::string(state) + ", " + how);
      const std::string url = server.url(std::string(state) == "idle" ? "/hello" : "/stall");
      const HostRun run = run_host(state, how, url);
      ASSERT_TRUE(run.reached_exit) << "the host never got to its exit";
      ASSERT_TRUE(run.exited) << "the host did not exit";
      EXPECT_EQ(run.exit_code, 0u);
      EXPECT_LT(run.took, 1500ms);
      std::printf("exit (%s, %s) took %lld ms\n", state, how,
                  static_cast<long long>(run.took.count()));
      server.release_stalls();
      server.clear_log();
    }
  }
}

}  // namespace
}  // namespace telvo_test
