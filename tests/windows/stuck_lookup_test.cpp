// A host-name lookup that never gets an answer (a DNS server gone silent)
// must hold up no call of the host, and once its request is stopped, not
// the queue either; the DLL stays mapped until libcurl's lookup thread has
// left its code. Runs inside run_silent_resolver.sh, where every lookup
// waits kLookupTimeout for a stub that never answers.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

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
// Stopped lookups that may be left at once before a request that needs a
// lookup fails at once (Worker::kMostStuckLookups), and the most lanes.
constexpr int kMostStuck = 4;
constexpr int kLanes = 16;

// The text of a request refused while `stuck` stopped lookups last.
std::string refused_text(int stuck) {
  return "Could not resolve host: the name lookups of " + std::to_string(stuck) +
         " stopped requests have not ended yet; no further lookup is started until one does";
}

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

// What the process holds of the OS's: threads and handles.
struct Holdings {
  long threads = 0;
  unsigned long handles = 0;
};

// Wine 8 answers GetProcessHandleCount with 0. Its handles are the lowest
// free values, 4 apart, so they are counted there by asking after each
// value up to a long run of unused ones. (Its list of every process's
// handles, from NtQuerySystemInformation, can crash its wineserver while
// other programs run.)
unsigned long count_handles() {
  DWORD count = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) return count;
  constexpr uintptr_t kUnusedRun = 1024;
  DWORD flags = 0;
  for (uintptr_t value = 4, unused = 0; unused < kUnusedRun; value += 4) {
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
      ++count;
      unused = 0;
    } else {
      ++unused;
    }
  }
  return count;
}

Holdings holdings() {
  Holdings held;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot != INVALID_HANDLE_VALUE) {
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
      if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++held.threads;
    CloseHandle(snapshot);
  }
  held.handles = count_handles();
  return held;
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

// A host that retries every 0.1 s while its name server is silent, and
// stops each try: a few stopped lookups at most are left at once, a request
// that would need another one fails at once with 6, and lookups start again
// once those have ended. With shutdown and init too, whose stopped lookups
// are finished on threads of their own.
void retry_and_stop(TestServer& server, bool shut_down) {
  // Under Wine a stopped lookup holds one thread (libcurl's lookup thread;
  // after a shutdown also the one that finishes it) and about 5 handles.
  // Twice that each, and room for what comes and goes meanwhile (the
  // worker's thread, connections): 100 lookups left unbounded would hold
  // some 80 threads and 160 handles more.
  constexpr long kThreadsEach = 2;
  constexpr unsigned long kHandlesEach = 10;
  constexpr long kThreadsSlack = 6;
  constexpr unsigned long kHandlesSlack = 30;
  Library library;
  ASSERT_TRUE(library.complete());
  ASSERT_EQ(library.init(), 1);
  // The worker's thread, its connections and the server's threads are
  // there before the count.
  EXPECT_EQ(library.wait_code(library.create("GET", server.url("/hello").c_str(), "", "")), 200);
  const Holdings before = holdings();
  ASSERT_GT(before.handles, 0u) << "found no way to count the handles";
  Holdings most = before;
  std::vector<Clock::time_point> stops;
  int refused = 0;
  std::chrono::milliseconds slowest{0};
  for (int i = 0; i < 100; ++i) {
    const auto turn = Clock::now();
    const int32_t rid = library.create("GET", kStuckUrl, "", "");
    // One refused fails at once; one whose lookup has begun waits.
    while (library.status(rid) == 1 && since(turn) < 80ms) std::this_thread::sleep_for(2ms);
    const auto stopping = Clock::now();
    if (library.status(rid) == 1) {
      stops.push_back(stopping);
      if (shut_down) {
        library.shutdown();
        EXPECT_EQ(library.init(), 1);
      } else {
        library.remove(rid);
      }
    } else {
      ++refused;
      EXPECT_GE(i, kMostStuck) << "refused with nothing left behind";
      EXPECT_EQ(library.code(rid), 6);
      EXPECT_EQ(library.error(rid), refused_text(kMostStuck));
      library.remove(rid);
    }
    slowest = std::max(slowest, since(stopping));
    const Holdings now = holdings();
    most.threads = std::max(most.threads, now.threads);
    most.handles = std::max(most.handles, now.handles);
    std::this_thread::sleep_until(turn + 100ms);
  }
  const int stopped = static_cast<int>(stops.size());
  std::printf(
      "100 tries 0.1 s apart (%s): %d stopped in their lookup, %d refused at once; threads %ld "
      "at first, %ld at most; handles %lu, %lu; the slowest stop took %lld ms\n",
      shut_down ? "shutdown and init" : "delete", stopped, refused, before.threads, most.threads,
      before.handles, most.handles, static_cast<long long>(slowest.count()));
  // Lookups stopped less than 3.5 s apart have not all ended (the stub's
  // 4 s): never more than the bound of them.
  long most_at_once = 0;
  for (const Clock::time_point stop : stops) {
    most_at_once = std::max<long>(
        most_at_once, std::count_if(stops.begin(), stops.end(), [&](Clock::time_point t) {
          return t <= stop && stop - t < 3500ms;
        }));
  }
  EXPECT_LE(most_at_once, kMostStuck);
  EXPECT_GE(stopped, 2 * kMostStuck) << "lookups did not start again";
  EXPECT_LT(slowest, 1s);
  EXPECT_LE(most.threads, before.threads + kMostStuck * kThreadsEach + kThreadsSlack);
  EXPECT_LE(most.handles, before.handles + kMostStuck * kHandlesEach + kHandlesSlack);
  // Once they have ended, a name is looked up again: "localhost" counts
  // as one, which libcurl answers itself.
  const std::string by_name = "http://localhost:" + std::to_string(server.port()) + "/hello";
  ASSERT_FALSE(stops.empty());
  std::this_thread::sleep_until(stops.back() + kLookupTimeout + 1s);
  EXPECT_EQ(library.wait_code(library.create("GET", by_name.c_str(), "", "")), 200);
  library.shutdown();
  ASSERT_TRUE(FreeLibrary(library.module));
  EXPECT_LT(time_to_unmap(5s), 5s) << "the DLL was never unmapped";
}

TEST_F(StuckLookup, DeletedLookupsLeaveBoundedThreadsAndHandles) { retry_and_stop(server_, false); }

TEST_F(StuckLookup, ShutDownLookupsLeaveBoundedThreadsAndHandles) { retry_and_stop(server_, true); }

// A time-out that falls within a lookup that never answers ends the request
// then, with 28, and holds up no other lane and no call of the host: libcurl
// would wait for the lookup's end there, and so would everything behind it.
// Also when the request was deleted before (what is left of it in the
// lookup keeps no time-out).
TEST_F(StuckLookup, TimeOutDuringTheLookupHoldsUpNothing) {
  struct Case {
    const char* options;
    bool deleted;
  };
  const Case cases[] = {
      {"timeout_ms=1000", false},
      {"connect_timeout_ms=1000", false},
      {"stall_seconds=1", false},
      {"timeout_ms=1000", true},
  };
  Library library;
  ASSERT_TRUE(library.complete());
  ASSERT_EQ(library.init(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.options) + (c.deleted ? ", deleted" : ""));
    const auto start = Clock::now();
    const int32_t stuck = library.get_in_lane(kStuckUrl, 0, c.options);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(library.status(stuck), 1) << "the lookup did not wait for the silent server";
    if (c.deleted) library.remove(stuck);
    // Past the time-out, well before the lookup's own end.
    std::this_thread::sleep_until(start + 1500ms);
    if (!c.deleted) {
      EXPECT_EQ(library.status(stuck), 9201) << "the time-out waits for the lookup";
      EXPECT_EQ(library.code(stuck), 28);
      std::printf("%s: %s\n", c.options, library.error(stuck).c_str());
    }
    const auto asking = Clock::now();
    const int32_t other = library.get_in_lane(server_.url("/hello"), 1);
    EXPECT_EQ(library.wait_code(other), 200);
    const auto served = since(asking);
    library.shutdown();
    EXPECT_EQ(library.init(), 1);
    const auto calls = since(asking) - served;
    std::printf("after %s%s: another lane's request took %lld ms, shutdown and init %lld ms\n",
                c.options, c.deleted ? ", deleted" : "", static_cast<long long>(served.count()),
                static_cast<long long>(calls.count()));
    EXPECT_LT(served, 1s);
    EXPECT_LT(calls, 1s);
    library.remove(stuck);
    library.remove(other);
  }
  library.shutdown();
  ASSERT_TRUE(FreeLibrary(library.module));
}

// A lookup that never answers in every lane at once: the stops return at
// once and every lane goes on at once; what they left counts against the
// bound, and a FreeLibrary waits for it in the background.
TEST_F(StuckLookup, InEveryLaneAtOnce) {
  struct Case {
    const char* what;
    void (*stop)(const Library&, const std::vector<int32_t>& stuck);
  };
  const Case cases[] = {
      {"delete",
       [](const Library& l, const std::vector<int32_t>& stuck) {
         for (const int32_t rid : stuck) l.remove(rid);
       }},
      {"init", [](const Library& l, const std::vector<int32_t>&) { EXPECT_EQ(l.init(), 1); }},
  };
  const std::string by_name = "http://localhost:" + std::to_string(server_.port()) + "/hello";
  Library library;
  ASSERT_TRUE(library.complete());
  ASSERT_EQ(library.init(), 1);
  Clock::time_point submitted;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (&c != cases) std::this_thread::sleep_until(submitted + kLookupTimeout + 1s);
    submitted = Clock::now();
    std::vector<int32_t> stuck;
    for (int lane = 0; lane < kLanes; ++lane) stuck.push_back(library.get_in_lane(kStuckUrl, lane));
    std::this_thread::sleep_for(300ms);
    for (const int32_t rid : stuck)
      ASSERT_EQ(library.status(rid), 1) << "the lookup did not wait for the silent server";
    const auto stopping = Clock::now();
    c.stop(library, stuck);
    const auto calls = since(stopping);
    std::vector<int32_t> next;
    for (int lane = 0; lane < kLanes; ++lane)
      next.push_back(library.get_in_lane(server_.url("/hello"), lane));
    for (const int32_t rid : next) EXPECT_EQ(library.wait_code(rid), 200);
    const auto lanes = since(stopping);
    const int32_t refused = library.get_in_lane(by_name, 3);
    EXPECT_EQ(library.wait_code(refused), 6);
    EXPECT_EQ(library.error(refused), refused_text(kLanes));
    std::printf(
        "%s in %d stuck lookups: the calls took %lld ms, every lane's next request "
        "%lld ms\n",
        c.what, kLanes, static_cast<long long>(calls.count()),
        static_cast<long long>(lanes.count()));
    EXPECT_LT(calls, 1s);
    EXPECT_LT(lanes, 1500ms);
    for (const int32_t rid : stuck) library.remove(rid);
    for (const int32_t rid : next) library.remove(rid);
    library.remove(refused);
  }
  // The DLL goes once the lookups have ended, and no thread returns into
  // it after that.
  const auto freeing = Clock::now();
  library.shutdown();
  ASSERT_TRUE(FreeLibrary(library.module));
  EXPECT_LT(since(freeing), 1s);
  EXPECT_GT(time_to_unmap(kLookupTimeout * 4), 1s) << "unmapped under the lookups";
  EXPECT_FALSE(mapped()) << "the DLL was never unmapped";
  std::this_thread::sleep_until(submitted + kLookupTimeout + 2s);
  expect_fresh_load(server_);
}

// The OS ends every thread first, the ones in a lookup too.
TEST_F(StuckLookup, ProcessExitIsImmediate) {
  for (const char* state : {"busy", "shut-down", "lanes", "lanes-shut-down"}) {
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
