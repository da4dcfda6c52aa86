// Knowing that requests ended without polling, as a host sees it: telvo_wait
// from one thread and from several at once, its answers for ends, body
// bytes, deleted requests, a shutdown and time limits; the completions
// queue (each end once, in order, none of a deleted request) and the OS
// object an event loop watches.
#include <gtest/gtest.h>
#include <telvo/telvo_ext.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#endif

namespace telvo_test {
namespace {

using Clock = std::chrono::steady_clock;

struct Answer {
  int32_t rid;
  int32_t reason;
};

Answer wait_for(const std::vector<int32_t>& rids, int32_t timeout_ms, uint64_t bytes = 0) {
  int32_t reason = -7;
  const int32_t rid =
      telvo_wait(rids.data(), static_cast<int32_t>(rids.size()), bytes, timeout_ms, &reason);
  return {rid, reason};
}

// Whether the completion object is raised after up to timeout_ms.
bool raised(int64_t handle, int timeout_ms) {
#ifdef _WIN32
  return WaitForSingleObject(reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle)),
                             static_cast<DWORD>(timeout_ms)) == WAIT_OBJECT_0;
#else
  pollfd watched{static_cast<int>(handle), POLLIN, 0};
  return poll(&watched, 1, timeout_ms) == 1 && (watched.revents & POLLIN) != 0;
#endif
}

// Every ended rid not reported yet, taken `batch` at a time.
std::vector<int32_t> take_all(int32_t batch = 64) {
  std::vector<int32_t> taken;
  std::vector<int32_t> buffer(static_cast<size_t>(batch));
  for (;;) {
    const int32_t n = telvo_take_completions(buffer.data(), batch);
    EXPECT_GE(n, 0);
    if (n <= 0) return taken;
    taken.insert(taken.end(), buffer.begin(), buffer.begin() + n);
  }
}

std::string url(const std::string& path) { return server().url(path); }

TEST(Wait, AnswersForEndsBytesAndMissingRequestsInTheHostsOrder) {
  const int32_t done = telvo_create_request_https("GET", url("/hello").c_str(), "", "");
  ASSERT_EQ(wait_for({done}, -1).rid, done);
  const int32_t stalled = submit_get(url("/stall"), "lane=1");
  const int32_t dripping = submit_get(url("/drip/8000/150"), "lane=2");
  ASSERT_GT(stalled, 0);
  ASSERT_GT(dripping, 0);

  Answer a = wait_for({stalled, done}, 0);
  EXPECT_EQ(a.rid, done);
  EXPECT_EQ(a.reason, TELVO_WAIT_ENDED);
  // A rid with no request answers at once, ahead of those after it.
  a = wait_for({stalled, 0, done}, -1);
  EXPECT_EQ(a.rid, 0);  // told apart from a time-out by the reason
  EXPECT_EQ(a.reason, TELVO_WAIT_NO_REQUEST);
  a = wait_for({stalled, done + 100000}, -1);
  EXPECT_EQ(a.rid, done + 100000);
  EXPECT_EQ(a.reason, TELVO_WAIT_NO_REQUEST);

  // Bytes: the first 1000 of the 8000 come long before the end.
  a = wait_for({stalled, dripping}, 10000, 1000);
  EXPECT_EQ(a.rid, dripping);
  EXPECT_EQ(a.reason, TELVO_WAIT_BYTES);
  EXPECT_EQ(telvo_get_request_status(dripping), kPending);
  EXPECT_GE(info(dripping, TELVO_INFO_BYTES_RECEIVED), 1000);
  // Without bytes asked for, only its end wakes the wait.
  a = wait_for({stalled, dripping}, 15000);
  EXPECT_EQ(a.rid, dripping);
  EXPECT_EQ(a.reason, TELVO_WAIT_ENDED);
  EXPECT_EQ(telvo_get_request_status(dripping), kFinished);
  EXPECT_EQ(info(dripping, TELVO_INFO_BODY_SIZE), 8000);

  telvo_delete_request(stalled);
  telvo_delete_request(dripping);
  telvo_delete_request(done);
}

// A decoded body grows through its decoder, not piece by piece from
// libcurl: its waiters for bytes are told all the same. Queued behind a
// slow request of its lane, so that the wait is under way first; never
// taken, it then holds its window and waits.
TEST(Wait, BytesOfADecodedBodyWakeTheWait) {
  if (!encodes("gzip")) GTEST_SKIP() << "the tests cannot encode gzip here";
  const int32_t ahead = submit_get(url("/delay/300"), "lane=3");
  const int32_t decoded =
      submit_get(url("/encoded/gzip/3000000"), "lane=3 decompress=1 window_bytes=65536");
  ASSERT_GT(ahead, 0);
  ASSERT_GT(decoded, 0);
  // At its limit a wait looks once more, and would find the bytes then.
  const auto start = Clock::now();
  const Answer a = wait_for({decoded}, 30000, 65536);
  EXPECT_LT(Clock::now() - start, 20s) << "the bytes never woke the wait";
  EXPECT_EQ(a.rid, decoded);
  EXPECT_EQ(a.reason, TELVO_WAIT_BYTES);
  EXPECT_EQ(telvo_get_request_status(decoded), kPending);
  EXPECT_EQ(info(decoded, TELVO_INFO_BYTES_RECEIVED), 65536);
  telvo_delete_request(decoded);
  telvo_delete_request(ahead);
}

TEST(Wait, TimesOutAfterItsLimitAndLimitZeroOnlyLooks) {
  const int32_t stalled = telvo_create_request_https("GET", url("/stall").c_str(), "", "");
  Clock::time_point start = Clock::now();
  Answer a = wait_for({stalled}, 0);
  EXPECT_EQ(a.rid, 0);
  EXPECT_EQ(a.reason, TELVO_WAIT_TIMED_OUT);
  EXPECT_LT(Clock::now() - start, 5s);
  start = Clock::now();
  a = wait_for({stalled, stalled}, 150);
  EXPECT_EQ(a.rid, 0);
  EXPECT_EQ(a.reason, TELVO_WAIT_TIMED_OUT);
  EXPECT_GE(Clock::now() - start, 150ms);
  telvo_delete_request(stalled);
}

TEST(Wait, RefusesBadArgumentsAndLeavesReasonOptional) {
  int32_t reason = -7;
  EXPECT_EQ(telvo_wait(nullptr, 1, 0, 0, &reason), -1);
  EXPECT_EQ(reason, TELVO_WAIT_TIMED_OUT);
  const int32_t rids[] = {-5};
  EXPECT_EQ(telvo_wait(rids, -1, 0, 0, &reason), -1);
  EXPECT_EQ(telvo_wait(rids, 1, 0, 0, nullptr), -5);
}

// Several threads waiting at once, some on the same request: a delete wakes
// every one of that request's waiters with NO_REQUEST, and only those.
TEST(Wait, DeleteWakesEveryWaiterOfTheRequestAndNoOther) {
  const int32_t first = submit_get(url("/stall"), "lane=3");
  const int32_t second = submit_get(url("/stall"), "lane=4");
  constexpr int kThreads = 6;
  std::vector<Answer> answers(kThreads, Answer{-9, -9});
  std::atomic<int> returned{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      answers[i] = wait_for({i % 2 == 0 ? first : second}, 60000);
      returned.fetch_add(1);
    });
  }
  std::this_thread::sleep_for(200ms);  // let them wait (not needed for correctness)
  EXPECT_EQ(returned.load(), 0);
  telvo_delete_request(first);
  const auto deadline = Clock::now() + 30s;
  while (returned.load() < kThreads / 2 && Clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(returned.load(), kThreads / 2);
  telvo_delete_request(second);
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(answers[i].rid, i % 2 == 0 ? first : second);
    EXPECT_EQ(answers[i].reason, TELVO_WAIT_NO_REQUEST);
  }
}

TEST(Wait, ShutdownWakesEveryWaiter) {
  const int32_t stalled = submit_get(url("/stall"), "lane=5");
  std::vector<Answer> answers(3, Answer{-9, -9});
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      answers[i] = i == 2 ? Answer{0, 0} : wait_for({stalled}, 60000);
      if (i == 2) {
        int32_t reason = -1;
        answers[i].rid = telvo_wait(nullptr, 0, 0, 60000, &reason);
        answers[i].reason = reason;
      }
    });
  }
  std::this_thread::sleep_for(200ms);
  telvo_shutdown();
  for (std::thread& thread : threads) thread.join();
  for (const Answer& answer : answers) {
    EXPECT_EQ(answer.rid, 0);
    EXPECT_EQ(answer.reason, TELVO_WAIT_SHUTDOWN);
  }
  ASSERT_EQ(telvo_init_service(), 1);
  // The shutdown ended the stalled transfer; a wait after it answers that.
  const Answer after = wait_for({stalled}, 10000);
  EXPECT_EQ(after.rid, stalled);
  EXPECT_EQ(after.reason, TELVO_WAIT_ENDED);
  telvo_delete_request(stalled);
  const int32_t fresh = telvo_create_request_https("GET", url("/hello").c_str(), "", "");
  EXPECT_EQ(wait_for({fresh}, 15000).reason, TELVO_WAIT_ENDED);
  telvo_delete_request(fresh);
}

// Four threads each waiting for their own share, one request at a time or
// all of their share at once.
TEST(Wait, ThreadsWaitForTheirOwnShares) {
  constexpr int kThreads = 4;
  constexpr int kEach = 40;
  std::vector<std::vector<int32_t>> shares(kThreads);
  for (int i = 0; i < kThreads * kEach; ++i) {
    const int32_t rid =
        submit_get(url(i % 5 == 0 ? "/delay/20" : "/hello"), "lane=" + std::to_string(i % 16));
    ASSERT_GT(rid, 0);
    shares[i % kThreads].push_back(rid);
  }
  std::vector<int> ended(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<int32_t> left = shares[t];
      while (!left.empty()) {
        const Answer a = t % 2 == 0 ? wait_for(left, 30000) : wait_for({left.back()}, 30000);
        if (a.reason != TELVO_WAIT_ENDED) return;
        if (telvo_get_request_status(a.rid) != kFinished) return;
        left.erase(std::find(left.begin(), left.end(), a.rid));
        ++ended[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(ended[t], kEach);
    for (int32_t rid : shares[t]) telvo_delete_request(rid);
  }
}

TEST(Completions, EachEndOnceInTheOrderTheyEnded) {
  EXPECT_EQ(telvo_take_completions(nullptr, 0), 0);  // starts the reporting
  take_all();
  EXPECT_EQ(telvo_take_completions(nullptr, 1), -1);
  EXPECT_EQ(telvo_take_completions(nullptr, -1), -1);
  // One lane performs in rid order, so its requests end in rid order.
  std::vector<int32_t> rids;
  for (int i = 0; i < 25; ++i) {
    rids.push_back(
        telvo_create_request_https("GET", url(i % 3 ? "/hello" : "/status/404").c_str(), "", ""));
  }
  const int32_t failed = submit_get("http://127.0.0.1:1/", "lane=6");
  for (int32_t rid : rids) ASSERT_EQ(wait_for({rid}, 15000).reason, TELVO_WAIT_ENDED);
  ASSERT_EQ(wait_for({failed}, 15000).reason, TELVO_WAIT_ENDED);
  std::vector<int32_t> reported = take_all(3);
  EXPECT_EQ(std::count(reported.begin(), reported.end(), failed), 1);
  reported.erase(std::remove(reported.begin(), reported.end(), failed), reported.end());
  EXPECT_EQ(reported, rids);
  EXPECT_TRUE(take_all().empty());
  for (int32_t rid : rids) telvo_delete_request(rid);
  telvo_delete_request(failed);
}

TEST(Completions, DeletedBeforeReportedIsNeverReported) {
  take_all();
  // Ended, then deleted; and deleted while it runs (its abort is an end).
  const int32_t a = telvo_create_request_https("GET", url("/hello").c_str(), "", "");
  const int32_t b = telvo_create_request_https("GET", url("/hello").c_str(), "", "");
  const int32_t c = telvo_create_request_https("GET", url("/hello").c_str(), "", "");
  for (int32_t rid : {a, b, c}) ASSERT_EQ(wait_for({rid}, 15000).reason, TELVO_WAIT_ENDED);
  telvo_delete_request(b);
  const int32_t running = telvo_create_request_https("GET", url("/stall").c_str(), "", "");
  ASSERT_TRUE([&] {
    for (int i = 0; i < 1000 && info(running, TELVO_INFO_STATE) != TELVO_STATE_RUNNING; ++i)
      std::this_thread::sleep_for(5ms);
    return info(running, TELVO_INFO_STATE) == TELVO_STATE_RUNNING;
  }());
  telvo_delete_request(running);
  const int32_t after = telvo_create_request_https("GET", url("/hello").c_str(), "", "");
  ASSERT_EQ(wait_for({after}, 15000).reason, TELVO_WAIT_ENDED);
  EXPECT_EQ(take_all(), (std::vector<int32_t>{a, c, after}));
  for (int32_t rid : {a, c, after}) telvo_delete_request(rid);
}

// Deleting many ended requests that were never taken keeps what is queued
// bounded, and the rest still comes out whole.
TEST(Completions, ManyDeletedAmongTheReported) {
  take_all();
  std::vector<int32_t> kept;
  for (int i = 0; i < 600; ++i) {
    const int32_t rid = submit_get(url("/hello"), "lane=" + std::to_string(i % 16));
    ASSERT_EQ(wait_for({rid}, 15000).reason, TELVO_WAIT_ENDED);
    if (i % 10 == 0)
      kept.push_back(rid);
    else
      telvo_delete_request(rid);
  }
  EXPECT_EQ(take_all(7), kept);
  for (int32_t rid : kept) telvo_delete_request(rid);
}

TEST(Completions, HandleIsRaisedWhileEndsWaitToBeReported) {
  const int64_t handle = telvo_get_completion_handle();
  ASSERT_NE(handle, -1);
  EXPECT_EQ(telvo_get_completion_handle(), handle);
  take_all();
  EXPECT_FALSE(raised(handle, 0));
  int32_t reason = -1;
  EXPECT_EQ(telvo_wait(nullptr, 0, 0, 0, &reason), 0);
  EXPECT_EQ(reason, TELVO_WAIT_TIMED_OUT);

  const int32_t rid = telvo_create_request_https("GET", url("/delay/50").c_str(), "", "");
  EXPECT_TRUE(raised(handle, 15000));
  EXPECT_TRUE(raised(handle, 0));  // stays so until taken
  EXPECT_EQ(telvo_wait(nullptr, 0, 0, 0, &reason), 0);
  EXPECT_EQ(reason, TELVO_WAIT_COMPLETIONS);
  EXPECT_EQ(take_all(), std::vector<int32_t>{rid});
  EXPECT_FALSE(raised(handle, 0));

  // Deleting the only one waiting lowers it too.
  const int32_t other = telvo_create_request_https("GET", url("/hello").c_str(), "", "");
  EXPECT_TRUE(raised(handle, 15000));
  telvo_delete_request(other);
  EXPECT_FALSE(raised(handle, 0));
  EXPECT_TRUE(take_all().empty());

  // A thread waiting on the queue (count 0) wakes for the next end.
  std::thread waiter([&] {
    int32_t why = -1;
    telvo_wait(nullptr, 0, 0, 30000, &why);
    EXPECT_EQ(why, TELVO_WAIT_COMPLETIONS);
  });
  std::this_thread::sleep_for(100ms);
  const int32_t last = telvo_create_request_https("GET", url("/hello").c_str(), "", "");
  waiter.join();
  EXPECT_EQ(take_all(), std::vector<int32_t>{last});
  telvo_delete_request(rid);
  telvo_delete_request(last);
}

// Ends reported before the host first asks for the handle: it comes
// raised.
TEST(Completions, HandleMadeAfterEndsComesRaised) {
  take_all();  // starts the reporting
  const int32_t rid = telvo_create_request_https("GET", url("/hello").c_str(), "", "");
  const Answer ended = wait_for({rid}, 15000);
  ASSERT_EQ(ended.reason, TELVO_WAIT_ENDED);
  const int64_t handle = telvo_get_completion_handle();
  ASSERT_NE(handle, -1);
  EXPECT_TRUE(raised(handle, 0));
  EXPECT_EQ(take_all(), std::vector<int32_t>{rid});
  EXPECT_FALSE(raised(handle, 0));
  telvo_delete_request(rid);
}

// 2,000 in flight over 16 lanes, drained by an event loop on the handle:
// every one once, each lane's in its rid order.
TEST(Completions, EventLoopDrainsManyInFlight) {
  const int64_t handle = telvo_get_completion_handle();
  ASSERT_NE(handle, -1);
  take_all();
  constexpr int kRequests = 2000;
  std::vector<int32_t> rids;
  for (int i = 0; i < kRequests; ++i) {
    const int32_t rid = submit_get(url("/hello"), "lane=" + std::to_string(i % 16));
    ASSERT_GT(rid, 0);
    rids.push_back(rid);
  }
  std::vector<int32_t> reported;
  const auto deadline = Clock::now() + 60s;
  while (reported.size() < rids.size() && Clock::now() < deadline) {
    if (!raised(handle, 10000)) break;
    const std::vector<int32_t> taken = take_all(100);
    reported.insert(reported.end(), taken.begin(), taken.end());
  }
  ASSERT_EQ(reported.size(), rids.size());
  EXPECT_EQ(std::set<int32_t>(reported.begin(), reported.end()),
            std::set<int32_t>(rids.begin(), rids.end()));
  std::vector<int32_t> last_of_lane(16, 0);
  for (int32_t rid : reported) {
    const int64_t lane = info(rid, TELVO_INFO_LANE);
    ASSERT_GE(lane, 0);
    EXPECT_GT(rid, last_of_lane[lane]);
    last_of_lane[lane] = rid;
    EXPECT_EQ(telvo_get_request_status(rid), kFinished);
  }
  EXPECT_FALSE(raised(handle, 0));
  for (int32_t rid : rids) telvo_delete_request(rid);
}

}  // namespace
}  // namespace telvo_test
