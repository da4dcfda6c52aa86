// A host-name lookup that never gets an answer (a DNS server gone silent)
// must hold up no call of the host, and once its request is stopped, not
// the queue either; the DLL stays mapped until libcurl's lookup thread has
// left its code. Runs inside run_silent_resolver.sh, where every lookup
// waits kLookupTimeout for a stub that never answers.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "host_process.h"
#include "loaded_dll.h"
#include "test_server.h"

namespace telvo_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The resolver's time-out there (one attempt), and the URL that meets it.
constexpr auto kLookupTimeout = 4s;
constexpr char kStuckUrl[] = "http://stuck-lookup.invalid/";

// A thread that runs into unmapped code ends the process with a page
// fault, which Wine's debugger would report and then end with exit code 0.
LONG WINAPI fail_on_crash(EXCEPTION_POINTERS* exception) {
  std::fprintf(stderr, "FAILED: unhandled exception %#lx at %p\n",
               exception->ExceptionRecord->ExceptionCode,
               exception->ExceptionRecord->ExceptionAddress);
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), 3);
  return EXCEPTION_EXECUTE_HANDLER;
}
const LPTOP_LEVEL_EXCEPTION_FILTER previous_filter = SetUnhandledExceptionFilter(fail_on_crash);

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

class StuckLookup : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TELVO_TEST_SILENT_RESOLVER") == nullptr)
      GTEST_SKIP() << "needs the silent resolver of run_silent_resolver.sh";
  }

  // A request whose lookup has begun and waits.
  static int32_t submit_stuck(const Library& library) {
    const int32_t rid = library.create("GET", kStuckUrl, "", "");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(library.status(rid), 1) << "the lookup did not wait for the silent server";
    return rid;
  }

  TestServer server_;
};

// Each call stops the transfer in its lookup; none may wait for the
// lookup, and the worker goes on with the next request at once.
TEST_F(StuckLookup, HostCallsReturnAtOnceAndTheQueueMovesOn) {
  struct Case {
    const char* what;
    void (*stop)(const Library&, int32_t stuck);
  };
  const Case cases[] = {
      {"delete", [](const Library& l, int32_t stuck) { l.remove(stuck); }},
      {"init", [](const Library& l, int32_t) { EXPECT_EQ(l.init(), 1); }},
      {"shutdown, init",
       [](const Library& l, int32_t) {
         l.shutdown();
         EXPECT_EQ(l.init(), 1);
       }},
  };
  Library library;
  ASSERT_TRUE(library.complete());
  ASSERT_EQ(library.init(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t stuck = submit_stuck(library);
    const auto stopping = Clock::now();
    c.stop(library, stuck);
    const auto calls = since(stopping);
    const int32_t next = library.create("GET", server_.url("/hello").c_str(), "", "");
    EXPECT_EQ(library.wait_code(next), 200);
    const auto queue = since(stopping);
    std::printf("%s during a stuck lookup: the calls took %lld ms, the next request %lld ms\n",
                c.what, static_cast<long long>(calls.count()),
                static_cast<long long>(queue.count()));
    EXPECT_LT(calls, 1s);
    EXPECT_LT(queue, 1500ms);
    library.remove(stuck);
    library.remove(next);
  }
  library.shutdown();
  ASSERT_TRUE(FreeLibrary(library.module));
}

// FreeLibrary returns at once; the DLL goes once the lookups are over, and
// no thread returns into its code after that: the process lives on past
// the end of every lookup, and a fresh load starts afresh.
TEST_F(StuckLookup, FreeLibraryReturnsAtOnceAndUnmapsAfterTheLookup) {
  for (const bool shut_down : {true, false}) {
    SCOPED_TRACE(shut_down ? "shutdown, FreeLibrary" : "delete, FreeLibrary");
    Library library;
    ASSERT_TRUE(library.complete());
    ASSERT_EQ(library.init(), 1);
    const auto submitted = Clock::now();
    const int32_t stuck = submit_stuck(library);
    const auto stopping = Clock::now();
    if (shut_down)
      library.shutdown();
    else
      library.remove(stuck);
    ASSERT_TRUE(FreeLibrary(library.module));
    const auto calls = since(stopping);
    const auto unmapped = time_to_unmap(kLookupTimeout * 4);
    std::printf("%s during a stuck lookup took %lld ms; unmapped %lld ms later\n",
                shut_down ? "shutdown and FreeLibrary" : "delete and FreeLibrary",
                static_cast<long long>(calls.count()), static_cast<long long>(unmapped.count()));
    EXPECT_LT(calls, 1s);
    EXPECT_FALSE(mapped()) << "the DLL was never unmapped";
    std::this_thread::sleep_until(submitted + kLookupTimeout + 2s);
    expect_fresh_load(server_);
  }
}

// The OS ends every thread first, the ones in a lookup too.
TEST_F(StuckLookup, ProcessExitIsImmediate) {
  for (const char* state : {"busy", "shut-down"}) {
    for (const char* how : {"return", "exit-thread"}) {
      SCOPED_TRACE(std::string(state) + ", " + how);
      const HostRun run = run_host(state, how, kStuckUrl);
      ASSERT_TRUE(run.exited) << "the host did not exit";
      EXPECT_EQ(run.exit_code, 0u) << "5: telvo_shutdown took more than a second";
      EXPECT_TRUE(run.reached_exit);
      EXPECT_LT(run.took, 1500ms);
      std::printf("exit during a stuck lookup (%s, %s) took %lld ms\n", state, how,
                  static_cast<long long>(run.took.count()));
    }
  }
}

}  // namespace
}  // namespace telvo_test
