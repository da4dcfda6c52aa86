// A host that forks while it uses the library, as a Python host with
// multiprocessing's fork start method does.
//   fork_host after-init BASE       forks after init and a request; the child
//                                   forks a grandchild of its own
//   fork_host during-transfer BASE  forks while the parent's /delay/3000 runs
//   fork_host loaded BASE           forks before the library was ever called
//   fork_host busy BASE             forks 20 times while host threads call
//                                   the library flat out
//   fork_host every-lane BASE       forks with a transfer running in every
//                                   lane, one of them paused for its window,
//                                   and one queued behind each
//   fork_host one-caller BASE       forks 40 children in a row while one host
//                                   thread submits, polls, copies out and
//                                   deletes one request after another; each
//                                   child's request ends within 5 s
//   fork_host completions BASE      forks with ends not reported yet, a
//                                   request running and a thread waiting
//                                   for it
//   fork_host first-request BASE    forks fresh hosts, each forking while
//                                   another thread of it makes its first
//                                   request
// Each child must get its requests done without a new telvo_init_service,
// shut down and exit promptly; the parent must go on as before. Requests
// carry "X-Who: parent" or "X-Who: child", so the test can tell whose
// connection each came on. Exits 0 when everything went as it should, and
// says on stderr what did not.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <telvo/telvo.h>
#include <telvo/telvo_ext.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "allocator_fork_safety.h"

namespace {
// A leak check in a child cannot see what the threads that did not come
// along held: OpenSSL's state for each of them (suppressed here, in the
// parent too; the transfer tests check the library's use of OpenSSL), in
// busy mode whatever the host threads held inside their calls (in
// completions mode the thread waiting in telvo_wait), and in
// every-lane the array of sockets libcurl allocates while the worker waits
// for more than ten of them (its frames tell no name without libcurl's
// symbols).
bool forked_while_others_called = false;
}  // namespace

// libstdc++ 12's std::atomic<std::shared_ptr> locks with a bit of its own
// word, which ThreadSanitizer does not see as a lock.
extern "C" const char* __tsan_default_suppressions() { return "race:std::_Sp_atomic\n"; }
// ThreadSanitizer cannot follow a child of a fork with threads: it stops
// checking there, and by default kills a child that starts a thread.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }
extern "C" int __lsan_is_turned_off() { return forked_while_others_called ? 1 : 0; }

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The bound of exit_test: ending the process, and here also shutting down.
constexpr auto kPromptly = 1500ms;
// A fork that waited for the running transfer would take about 2.7 s.
constexpr auto kForkBound = 1000ms;
constexpr int32_t kFinished = 0;
constexpr int32_t kPending = 1;
constexpr int32_t kNotAvailable = 9201;
constexpr int32_t kNoHandle = 43;

std::string base;

bool check(bool ok, const std::string& what) {
  if (!ok)
    std::fprintf(stderr, "fork_host[%d]: FAILED: %s\n", static_cast<int>(getpid()), what.c_str());
  return ok;
}

long long ms(Clock::duration d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

int32_t submit(const std::string& path, const char* who, const std::string& options = "") {
  const std::string header = std::string("X-Who: ") + who;
  if (!options.empty())
    return telvo_create_request_ex("GET", (base + path).c_str(), header.c_str(), nullptr, 0,
                                   options.c_str());
  return telvo_create_request_https("GET", (base + path).c_str(), header.c_str(), "");
}

int32_t wait_done(int32_t rid, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = Clock::now() + timeout;
  int32_t status = telvo_get_request_status(rid);
  while (status == kPending && Clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    status = telvo_get_request_status(rid);
  }
  return status;
}

// GET /hello as `who`; the rid when it came back whole, else 0.
int32_t fetch(const char* who, const std::string& options = "") {
  const int32_t rid = submit("/hello", who, options);
  if (!check(rid > 0, "submit")) return 0;
  const int32_t status = wait_done(rid);
  const int32_t code = telvo_get_https_response_code(rid);
  char body[64];
  const int64_t length = telvo_get_https_response_data(rid, nullptr, body, sizeof body);
  telvo_delete_request(rid);
  const bool ok =
      check(status == kFinished, "status " + std::to_string(status) + " code " +
                                     std::to_string(code) + " for rid " + std::to_string(rid)) &&
      check(code == 200 && length == 11 && std::strcmp(body, "hello world") == 0,
            "the reply to rid " + std::to_string(rid));
  return ok ? rid : 0;
}

bool timed_shutdown() {
  const auto started = Clock::now();
  telvo_shutdown();
  const auto took = Clock::now() - started;
  return check(took < kPromptly, "telvo_shutdown took " + std::to_string(ms(took)) + " ms");
}

// Forks; the child runs `work` and then exit(), which runs the library's
// exit handlers and static destructors. True when the fork was quick, the
// work succeeded and the child exited promptly with status 0.
bool run_child(const std::function<bool()>& work, bool others_calling = false) {
  int ready[2];
  if (!check(pipe(ready) == 0, "pipe")) return false;
  const auto forking = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    if (others_calling) forked_while_others_called = true;
    close(ready[0]);
    const bool ok = work();
    const char done = ok ? 'y' : 'n';
    // Tells the parent that the exit starts now.
    if (write(ready[1], &done, 1) != 1) std::_Exit(5);
    std::exit(ok ? 0 : 1);
  }
  const auto forked = Clock::now();
  close(ready[1]);
  if (!check(child > 0, "fork")) {
    close(ready[0]);
    return false;
  }
  bool ok = check(forked - forking < kForkBound,
                  "fork took " + std::to_string(ms(forked - forking)) + " ms");
  pollfd readable{ready[0], POLLIN, 0};
  char done = 0;
  const bool exiting = poll(&readable, 1, 20000) == 1 && read(ready[0], &done, 1) == 1;
  close(ready[0]);
  ok = check(exiting, "the child hung before its exit") && ok;
  const auto exit_started = Clock::now();
  int status = 0;
  pid_t reaped = 0;
  while ((reaped = waitpid(child, &status, WNOHANG)) == 0 && Clock::now() - exit_started < 10s)
    std::this_thread::sleep_for(1ms);
  const auto took = Clock::now() - exit_started;
  if (reaped == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return check(false, "the child never ended");
  }
  if (exiting)
    ok = check(took < kPromptly, "the child's exit took " + std::to_string(ms(took)) + " ms") && ok;
  return check(WIFEXITED(status) && WEXITSTATUS(status) == 0,
               "the child ended with status " + std::to_string(status)) &&
         ok;
}

bool after_init() {
  if (!check(telvo_init_service() == 1, "init")) return false;
  const int32_t before = fetch("parent");
  const bool child_ok =
      before != 0 && run_child([before] {
        const int32_t first = fetch("child");
        return check(first == before + 1, "the child's first rid is " + std::to_string(first)) &&
               fetch("child") != 0 &&
               run_child([] { return fetch("child") != 0 && timed_shutdown(); }) &&
               timed_shutdown();
      });
  const bool parent_ok = fetch("parent") != 0;
  telvo_shutdown();
  return child_ok && parent_ok;
}

bool during_transfer() {
  if (!check(telvo_init_service() == 1, "init")) return false;
  // Finished before the fork and kept: the child keeps its results too.
  const int32_t finished = submit("/hello", "parent");
  bool ok = check(wait_done(finished) == kFinished, "the first request");
  const int32_t delayed = submit("/delay/3000", "parent");
  const int32_t queued = submit("/hello", "parent");
  std::this_thread::sleep_for(300ms);
  ok = check(telvo_get_request_status(delayed) == kPending, "the delayed request is not running") &&
       ok;
  ok = run_child([=] {
         char body[64];
         const bool kept =
             check(telvo_get_request_status(finished) == kFinished &&
                       telvo_get_https_response_code(finished) == 200 &&
                       telvo_get_https_response_data(finished, nullptr, body, sizeof body) == 11,
                   "the results of the request finished before the fork");
         bool failed = true;
         for (const int32_t pending : {delayed, queued}) {
           const int32_t status = telvo_get_request_status(pending);
           const int32_t code = telvo_get_https_response_code(pending);
           // Its times end at the fork: waited since its submission, no
           // transfer; the extension tells the failure as for any other.
           const int64_t waited = telvo_get_request_info(pending, TELVO_INFO_QUEUED_US);
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
           const bool ended =
               telvo_get_request_info(pending, TELVO_INFO_STATE) == TELVO_STATE_FAILED &&
               telvo_get_request_info(pending, TELVO_INFO_QUEUED_US) == waited && waited >= 0 &&
               waited < 60 * 1000000 &&
               telvo_get_request_info(pending, TELVO_INFO_TRANSFER_US) == 0 &&
               telvo_get_error_text(pending, body, sizeof body) > 0;
           telvo_delete_request(pending);
           failed = check(ended, "rid " + std::to_string(pending) +
                                     ", pending at the fork, has figures that go on: queued " +
                                     std::to_string(waited) + " us") &&
                    failed;
           failed = check(status == kNotAvailable && code == kNoHandle,
                          "rid " + std::to_string(pending) +
                              ", pending at the fork, ended with status " + std::to_string(status) +
                              " code " + std::to_string(code)) &&
                    failed;
         }
         const int32_t first = fetch("child");
         return kept && failed &&
                check(first == queued + 1, "the child's first rid is " + std::to_string(first)) &&
                timed_shutdown();
       }) &&
       ok;
  for (const int32_t rid : {delayed, queued}) {
    ok = check(wait_done(rid) == kFinished && telvo_get_https_response_code(rid) == 200,
               "the parent's rid " + std::to_string(rid)) &&
         ok;
  }
  for (const int32_t rid : {finished, delayed, queued}) telvo_delete_request(rid);
  ok = fetch("parent") != 0 && ok;
  telvo_shutdown();
  return ok;
}

bool loaded() {
#ifdef TELVO_ALLOCATOR_NOT_FORK_SAFE
  // The worker that the load started may still be setting itself up, which
  // allocates: a child forked meanwhile hangs in this allocator's leak check
  // at its exit. The busy case is the one about forks while threads work.
  std::this_thread::sleep_for(200ms);
#endif
  bool ok = run_child([] { return true; });  // calls nothing, only exits
  ok = run_child([] {
         // The parent had no handle, so neither has the child until its init.
         const int32_t rid = submit("/hello", "child");
         const int32_t status = wait_done(rid);
         const int32_t code = telvo_get_https_response_code(rid);
         telvo_delete_request(rid);
         return check(status == kNotAvailable && code == kNoHandle,
                      "without a handle: status " + std::to_string(status) + " code " +
                          std::to_string(code)) &&
                check(telvo_init_service() == 1, "the child's init") && fetch("child") != 0 &&
                timed_shutdown();
       }) &&
       ok;
  ok = check(telvo_init_service() == 1, "init") && fetch("parent") != 0 && fetch("parent") != 0 &&
       ok;
  telvo_shutdown();
  return ok;
}

bool busy() {
  if (!check(telvo_init_service() == 1, "init")) return false;
  bool ok = fetch("parent") != 0;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  // Submits, polls flat out and deletes each request once it has finished,
  // so that no abort ends the parent's connection.
  auto call_flat_out = [&] {
    char buffer[256];
    while (!stop.load()) {
      const int32_t rid = submit("/hello", "parent");
      while (telvo_get_request_status(rid) == kPending && !stop.load()) {
        telvo_get_https_response_code(rid);
        telvo_get_https_response_headers(rid, buffer, sizeof buffer);
        telvo_get_https_response_data(rid, nullptr, buffer, sizeof buffer);
      }
      if (wait_done(rid) != kFinished) failures.fetch_add(1);
      telvo_delete_request(rid);
    }
  };
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) callers.emplace_back(call_flat_out);
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 20 && ok; ++i)
    ok = run_child([] { return fetch("child") != 0 && timed_shutdown(); }, true);
  stop.store(true);
  for (std::thread& caller : callers) caller.join();
  ok = check(failures.load() == 0,
             std::to_string(failures.load()) + " requests of the callers failed") &&
       ok;
  ok = fetch("parent") != 0 && ok;
  telvo_shutdown();
  return ok;
}

// As a Python host with multiprocessing forks its workers while one thread
// of it makes requests: every fork may find the worker anywhere in its
// loop (taking a request, in the multi handle, lingering for the next
// push, going to sleep), with the connection kept alive for the next one.
bool one_caller() {
  if (!check(telvo_init_service() == 1, "init")) return false;
  bool ok = fetch("parent") != 0;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread caller([&] {
    char buffer[256];
    while (!stop.load()) {
      const int32_t rid = submit("/hello", "parent");
      while (telvo_get_request_status(rid) == kPending && !stop.load()) {
      }
      if (wait_done(rid) != kFinished) failures.fetch_add(1);
      telvo_get_https_response_headers(rid, buffer, sizeof buffer);
      telvo_get_https_response_data(rid, nullptr, buffer, sizeof buffer);
      telvo_delete_request(rid);
    }
  });
  std::this_thread::sleep_for(50ms);
  int hung = 0;
  for (int i = 0; i < 40; ++i) {
    hung += run_child(
                [] {
                  const int32_t rid = submit("/hello", "child");
                  const int32_t status = wait_done(rid, 5s);
                  return check(status == kFinished, "the child's request ended with status " +
                                                        std::to_string(status) + " within 5 s") &&
                         timed_shutdown();
                },
                true)
                ? 0
                : 1;
  }
  stop.store(true);
  caller.join();
  ok = check(hung == 0, std::to_string(hung) + " of 40 children failed") && ok;
  ok = check(failures.load() == 0,
             std::to_string(failures.load()) + " requests of the caller failed") &&
       ok;
  ok = fetch("parent") != 0 && ok;
  telvo_shutdown();
  return ok;
}

// A host's first request may set up what every later one uses, once for
// the process; a fork while another thread does that must leave the child
// nothing half set up to wait for. Each case is a fresh host (a child of
// this process, which makes no request until they have ended): its own
// fork handler, run before the library's, lets one thread make the host's
// first request as the host's first fork begins, a little later in each
// host, and every child of the host must get its own request done.
enum FirstCall { kIdle, kArmed, kGo };
std::atomic<int> first_call{kIdle};

void let_first_call_in() {
  int armed = kArmed;
  first_call.compare_exchange_strong(armed, kGo);  // the host's first fork only
}

bool host_with_first_request(std::chrono::nanoseconds later) {
  // The host's service first, and the texts: allocating waits for a fork
  // to end, so the call would only start after it.
  telvo_get_request_status(1);
  const std::string url = base + "/hello";
  int32_t rid = 0;
  std::thread caller([&] {
    const auto deadline = Clock::now() + 5s;
    while (first_call.load() != kGo && Clock::now() < deadline) {
    }
    const auto go = Clock::now() + later;
    while (Clock::now() < go) {
    }
    rid = telvo_create_request_https("GET", url.c_str(), "X-Who: child", "");
  });
  first_call.store(kArmed);
  bool ok = true;
  for (int i = 0; i < 10 && ok; ++i) {
    ok = run_child(
        [] {
          alarm(15);  // a child that hangs must still end, and not outlive its host
          const int32_t own = submit("/hello", "child");
          return check(wait_done(own, 5s) == kFinished, "a request of a child of the host") &&
                 timed_shutdown();
        },
        true);
  }
  caller.join();
  ok = check(rid > 0 && wait_done(rid) == kFinished && telvo_get_https_response_code(rid) == 200,
             "the host's first request, made as it forked") &&
       ok;
  telvo_delete_request(rid);
  return timed_shutdown() && ok;
}

bool first_request() {
  if (!check(telvo_init_service() == 1, "init")) return false;
  if (!check(pthread_atfork(let_first_call_in, nullptr, nullptr) == 0, "pthread_atfork"))
    return false;
  bool ok = true;
  // The first request starts 0 to 8 us into the fork: where the fork's
  // copy is made then varies from machine to machine.
  for (int host = 0; host < 32 && ok; ++host)
    ok =
        run_child([host] { return host_with_first_request(std::chrono::nanoseconds(host * 250)); });
  ok = fetch("parent") != 0 && fetch("parent") != 0 && ok;
  telvo_shutdown();
  return ok;
}

// The test server's /bytes/N body, as fork_host cannot link its code.
bool is_pattern(const std::string& bytes, size_t n) {
  if (bytes.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (bytes[i] != static_cast<char>('a' + i % 23)) return false;
  return true;
}

// Takes the body as it comes until the request has ended; 20 s at most.
std::string take_all(int32_t rid) {
  std::string taken;
  std::vector<char> piece(65536);
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline) {
    const bool ended = telvo_get_request_status(rid) != kPending;
    const int64_t got = telvo_take_response_data(rid, piece.data(), piece.size());
    if (got > 0) taken.append(piece.data(), static_cast<size_t>(got));
    if (got <= 0 && ended) break;
    if (got <= 0) std::this_thread::sleep_for(1ms);
  }
  return taken;
}

// Every lane has a transfer running at the fork (lane 0's paused for its
// window, which nobody takes until after the fork) and a request queued
// behind it: the child sees all of them failed with 43, each in its lane,
// and performs requests of its own in lanes of its own; the parent's go
// on as if there had been no fork.
bool every_lane() {
  if (!check(telvo_init_service() == 1, "init")) return false;
  constexpr int kLanes = 16;
  constexpr size_t kPaused = 2000000;
  struct Pending {
    int32_t rid;
    int lane;
  };
  std::vector<Pending> running, queued;
  for (int lane = 0; lane < kLanes; ++lane) {
    const std::string options = "lane=" + std::to_string(lane);
    running.push_back({submit(lane == 0 ? "/bytes/" + std::to_string(kPaused) : "/delay/2000",
                              "parent", options + (lane == 0 ? " window_bytes=65536" : "")),
                       lane});
    queued.push_back({submit("/hello", "parent", options), lane});
  }
  const auto all_running = [&] {
    for (const Pending& p : running)
      if (telvo_get_request_info(p.rid, TELVO_INFO_STATE) != TELVO_STATE_RUNNING) return false;
    return telvo_get_request_info(running[0].rid, TELVO_INFO_BYTES_RECEIVED) >= 65536;
  };
  const auto deadline = Clock::now() + 1500ms;
  while (!all_running() && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
  bool ok = check(all_running(), "a transfer runs in every lane, lane 0's paused");
  std::vector<Pending> pending = running;
  pending.insert(pending.end(), queued.begin(), queued.end());
  ok = run_child(
           [&] {
             bool failed = true;
             for (const Pending& p : pending) {
               const int32_t status = telvo_get_request_status(p.rid);
               const int32_t code = telvo_get_https_response_code(p.rid);
               const int64_t lane = telvo_get_request_info(p.rid, TELVO_INFO_LANE);
               const int64_t state = telvo_get_request_info(p.rid, TELVO_INFO_STATE);
               char byte;
               const int64_t taken = telvo_take_response_data(p.rid, &byte, 1);
               telvo_delete_request(p.rid);
               failed =
                   check(status == kNotAvailable && code == kNoHandle &&
                             state == TELVO_STATE_FAILED && taken == 0,
                         "rid " + std::to_string(p.rid) +
                             ", pending at the fork, ended with status " + std::to_string(status) +
                             " code " + std::to_string(code) + " state " + std::to_string(state)) &&
                   check(lane == p.lane, "rid " + std::to_string(p.rid) + " of lane " +
                                             std::to_string(p.lane) + " is in lane " +
                                             std::to_string(lane) + " in the child") &&
                   failed;
             }
             return failed && fetch("child", "lane=0") != 0 && fetch("child", "lane=9") != 0 &&
                    timed_shutdown();
           },
           /*others_calling=*/true) &&
       ok;
  ok = check(is_pattern(take_all(running[0].rid), kPaused), "the parent's paused body") && ok;
  for (const Pending& p : pending) {
    ok =
        check(wait_done(p.rid) == kFinished && telvo_get_https_response_code(p.rid) == 200,
              "the parent's rid " + std::to_string(p.rid) + " in lane " + std::to_string(p.lane)) &&
        ok;
    telvo_delete_request(p.rid);
  }
  ok = fetch("parent", "lane=9") != 0 && ok;
  telvo_shutdown();
  return ok;
}

std::vector<int32_t> take_completions() {
  std::vector<int32_t> taken;
  int32_t rids[8];
  for (int32_t n; (n = telvo_take_completions(rids, 8)) > 0;)
    taken.insert(taken.end(), rids, rids + n);
  return taken;
}

bool readable(int64_t handle, int timeout_ms) {
  pollfd watched{static_cast<int>(handle), POLLIN, 0};
  return poll(&watched, 1, timeout_ms) == 1;
}

// The child reports the ends its parent had not, then those of the
// requests pending at the fork, on a descriptor of its own; the parent's
// waiter and its reports go on as if there had been no fork.
bool completions() {
  if (!check(telvo_init_service() == 1, "init")) return false;
  const int64_t handle = telvo_get_completion_handle();
  bool ok = check(handle >= 0, "a completion handle");
  take_completions();
  const int32_t first = submit("/hello", "parent");
  const int32_t second = submit("/hello", "parent");
  ok = check(wait_done(second) == kFinished, "the requests before the fork") && ok;
  const int32_t delayed = submit("/delay/2000", "parent");
  int32_t waited_reason = -1;
  int32_t waited_rid = 0;
  std::thread waiter([&] { waited_rid = telvo_wait(&delayed, 1, 0, 20000, &waited_reason); });
  std::this_thread::sleep_for(300ms);
  ok = run_child(
           [=] {
             const int64_t own = telvo_get_completion_handle();
             bool good = check(own >= 0 && own != handle, "the child's own completion handle");
             good = check(readable(own, 5000), "the child's handle is raised") && good;
             const std::vector<int32_t> expected{first, second, delayed};
             good = check(take_completions() == expected, "the child's reports") && good;
             good = check(!readable(own, 0), "the child's handle lowered") && good;
             const int32_t fresh = submit("/hello", "child");
             int32_t reason = -1;
             good = check(telvo_wait(&fresh, 1, 0, 10000, &reason) == fresh && reason == 1,
                          "a wait in the child") &&
                    good;
             good = check(take_completions() == std::vector<int32_t>{fresh},
                          "the child's next report") &&
                    good;
             telvo_delete_request(fresh);
             return timed_shutdown() && good;
           },
           /*others_calling=*/true) &&
       ok;
  waiter.join();
  ok = check(waited_rid == delayed && waited_reason == 1, "the parent's waiter") && ok;
  ok = check(telvo_get_request_status(delayed) == kFinished, "the parent's delayed request") && ok;
  ok = check(take_completions() == std::vector<int32_t>{first, second, delayed},
             "the parent's reports") &&
       ok;
  ok = check(fetch("parent") != 0, "a request after the fork") && ok;
  return timed_shutdown() && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr,
                 "usage: fork_host after-init|during-transfer|loaded|busy|every-lane|one-caller|"
                 "completions|first-request BASE_URL\n");
    return 2;
  }
  base = argv[2];
  const std::string mode = argv[1];
  bool ok = false;
  if (mode == "after-init")
    ok = after_init();
  else if (mode == "during-transfer")
    ok = during_transfer();
  else if (mode == "loaded")
    ok = loaded();
  else if (mode == "busy")
    ok = busy();
  else if (mode == "every-lane")
    ok = every_lane();
  else if (mode == "one-caller")
    ok = one_caller();
  else if (mode == "completions")
    ok = completions();
  else if (mode == "first-request")
    ok = first_request();
  else
    return 2;
  return ok ? 0 : 1;
}
