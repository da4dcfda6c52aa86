// FreeLibrary as a plug-in host does it, idle and with a transfer in
// flight, then LoadLibrary again. A worker that runs keeps telvo.dll
// loaded, so a FreeLibrary unmaps the DLL once the worker has gone idle
// and left; until then the host must not crash and the DLL stays mapped.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "loaded_dll.h"
#include "test_server.h"

namespace telvo_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Unload, IdleLibraryUnmapsAndLoadsAgain) {
  TestServer server;
  // Freed by the host's own thread once the worker has left, and by the
  // worker's thread as it leaves, once with the kept-alive connection of a
  // handle that the host never shut down.
  for (const bool wait_for_idle_worker : {true, false}) {
    for (const bool shut_down : {true, false}) {
      SCOPED_TRACE(std::string(wait_for_idle_worker ? "worker gone" : "worker idle") +
                   (shut_down ? ", shut down" : ", never shut down"));
      Library library;
      ASSERT_TRUE(library.complete());
      ASSERT_EQ(library.init(), 1);
      EXPECT_EQ(library.wait_code(library.create("GET", server.url("/hello").c_str(), "", "")),
                200);
      if (shut_down) library.shutdown();
      if (wait_for_idle_worker) std::this_thread::sleep_for(1s);
      ASSERT_TRUE(FreeLibrary(library.module));
      const auto took = time_to_unmap(5s);
      EXPECT_LT(took, 5s) << "the DLL was never unmapped";
      std::printf("unmapped %lld ms after FreeLibrary\n", static_cast<long long>(took.count()));
      expect_fresh_load(server);
    }
  }
}

// The figures the guide and README-windows.txt give: after FreeLibrary the
// DLL stays mapped as long as the worker still waits for work, which is
// 0.5 s from its start at load time, or 1.5 s from the end of its last
// transfer (1 s keeping spare body blocks, then 0.5 s), shutdown or not.
// The lower bounds are the worker's own waits and hold on any machine; the
// upper ones leave room for a slow one.
TEST(Unload, StaysMappedWhileTheWorkerWaitsForWork) {
  TestServer server;
  struct Case {
    const char* what;
    bool request;
    bool shut_down;
    std::chrono::milliseconds pause, at_least, at_most;
  };
  const Case cases[] = {
      {"loaded, no call", false, false, 0ms, 400ms, 2500ms},
      {"a request just ended", true, false, 0ms, 1400ms, 3000ms},
      {"a request just ended, shut down", true, true, 0ms, 1400ms, 3000ms},
      {"3 s after the last request", true, false, 3000ms, 0ms, 500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Library library;
    ASSERT_TRUE(library.complete());
    if (c.request) {
      ASSERT_EQ(library.init(), 1);
      EXPECT_EQ(library.wait_code(library.create("GET", server.url("/hello").c_str(), "", "")),
                200);
      if (c.shut_down) library.shutdown();
    }
    std::this_thread::sleep_for(c.pause);
    ASSERT_TRUE(FreeLibrary(library.module));
    const auto took = time_to_unmap(5s);
    std::printf("%s: unmapped %lld ms after FreeLibrary\n", c.what,
                static_cast<long long>(took.count()));
    EXPECT_GE(took, c.at_least);
    EXPECT_LE(took, c.at_most);
  }
  expect_fresh_load(server);
}

TEST(Unload, FreeLibraryDuringTransferUnmapsWhenItEnds) {
  TestServer server;
  for (int cycle = 0; cycle < 2; ++cycle) {
    Library library;
    ASSERT_TRUE(library.complete());
    ASSERT_EQ(library.init(), 1);
    EXPECT_EQ(library.create("GET", server.url("/stall").c_str(), "", ""), 1);
    ASSERT_TRUE(server.wait_for("/stall", 5s));
    // The host breaks the rule and never shuts down.
    const auto freeing = Clock::now();
    ASSERT_TRUE(FreeLibrary(library.module));
    EXPECT_LT(Clock::now() - freeing, 1500ms) << "FreeLibrary must not wait for the transfer";
    std::this_thread::sleep_for(700ms);  // longer than an idle worker stays
    EXPECT_TRUE(mapped()) << "the transfer still runs in the DLL";
    server.release_stalls();
    const auto took = time_to_unmap(5s);
    EXPECT_LT(took, 5s) << "the DLL was never unmapped";
    std::printf("unmapped %lld ms after the transfer was let go\n",
                static_cast<long long>(took.count()));
    server.clear_log();
    expect_fresh_load(server);
  }
}

TEST(Unload, ShutdownThenFreeLibraryEndsTransferAndQueue) {
  TestServer server;
  Library library;
  ASSERT_TRUE(library.complete());
  ASSERT_EQ(library.init(), 1);
  const int32_t stalled = library.create("GET", server.url("/stall").c_str(), "", "");
  const int32_t queued = library.create("GET", server.url("/hello").c_str(), "", "");
  ASSERT_TRUE(server.wait_for("/stall", 5s));
  library.shutdown();  // aborts the transfer; the queued request fails without a handle
  EXPECT_EQ(library.wait_code(stalled), 42);  // CURLE_ABORTED_BY_CALLBACK
  EXPECT_EQ(library.wait_code(queued), 43);   // CURLE_BAD_FUNCTION_ARGUMENT
  ASSERT_TRUE(FreeLibrary(library.module));
  EXPECT_LT(time_to_unmap(5s), 5s) << "the DLL was never unmapped";
  EXPECT_TRUE(server.received("/hello").empty());
  server.release_stalls();
  server.clear_log();
  expect_fresh_load(server);
}

}  // namespace
}  // namespace telvo_test
