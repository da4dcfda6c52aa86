// The registry, the queue and the worker as seen through the C interface:
// rids, order of performance, deletion at any moment, handle changes, and
// many host threads at once.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <telvo/telvo.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host.h"

namespace telvo_test {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

int32_t submit(const std::string& path) {
  return telvo_create_request_https("GET", server().url(path).c_str(), "", "");
}

std::vector<std::string> paths_seen() {
  std::vector<std::string> paths;
  for (const Received& r : server().received()) paths.push_back(r.path);
  return paths;
}

TEST(Registry, RidsAreUniqueAndIncreasingAcrossThreads) {
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::vector<int32_t>> rids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) rids[t].push_back(submit("/echo"));
    });
  }
  for (auto& t : threads) t.join();
  std::set<int32_t> all;
  for (const auto& mine : rids) {
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    all.insert(mine.begin(), mine.end());
  }
  ASSERT_EQ(all.size(), size_t{kThreads * kEach});
  EXPECT_EQ(*all.rbegin() - *all.begin(), kThreads * kEach - 1);  // no gaps
  for (int32_t rid : all) EXPECT_EQ(wait_done(rid), kFinished);
  for (int32_t rid : all) telvo_delete_request(rid);

  const int32_t next = submit("/echo");
  EXPECT_EQ(next, *all.rbegin() + 1);  // deleted rids are not handed out again
  wait_done(next);
  telvo_delete_request(next);
}

TEST(Worker, PerformsInSubmissionOrderAndSkipsDeleted) {
  server().clear_log();
  const int32_t slow = submit("/delay/300");
  const int32_t a = submit("/bytes/11");
  const int32_t gone = submit("/bytes/12");
  const int32_t b = submit("/bytes/13");
  const int32_t finished_before = submit("/bytes/14");
  telvo_delete_request(gone);
  for (int32_t rid : {slow, a, b, finished_before}) EXPECT_EQ(wait_done(rid), kFinished);
  EXPECT_EQ(paths_seen(),
            (std::vector<std::string>{"/delay/300", "/bytes/11", "/bytes/13", "/bytes/14"}));
  // Finished requests left in the registry do not hold up newer ones.
  const int32_t later = submit("/bytes/15");
  EXPECT_EQ(wait_done(later), kFinished);
  for (int32_t rid : {slow, a, b, finished_before, later}) telvo_delete_request(rid);
}

TEST(Worker, DeletingARunningRequestAbortsItSilently) {
  server().clear_log();
  const int32_t stalled = submit("/stall");
  const int32_t next = submit("/bytes/21");
  ASSERT_TRUE(server().wait_for("/stall", 5s));
  CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  telvo_delete_request(stalled);
  EXPECT_EQ(telvo_get_request_status(stalled), kNotAvailable);
  EXPECT_EQ(telvo_get_https_response_code(stalled), -3);
  EXPECT_EQ(wait_done(next, 10s), kFinished);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(GetCapturedStderr(), "");  // no ERROR line for a deleted request
  EXPECT_LT(waited, 5s) << "the worker was freed for the next request";
  telvo_delete_request(next);
  server().release_stalls();
}

TEST(Worker, HandleChangesWaitForTheRunningTransfer) {
  for (bool shutdown_first : {false, true}) {
    server().clear_log();
    const int32_t stalled = submit("/stall");
    ASSERT_TRUE(server().wait_for("/stall", 5s));
    CaptureStderr();
    if (shutdown_first) telvo_shutdown();
    EXPECT_EQ(telvo_init_service(), 1);
    EXPECT_EQ(wait_done(stalled), kNotAvailable);
    EXPECT_EQ(telvo_get_https_response_code(stalled), CURLE_ABORTED_BY_CALLBACK);
    const std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("telvo: ERROR: curl_easy_perform() failed: "), std::string::npos) << err;
    EXPECT_EQ(fetch("GET", server().url("/hello")).code, 200);
    telvo_delete_request(stalled);
    server().release_stalls();
  }
  telvo_shutdown();  // pairs with the extra init above
}

TEST(Registry, StatusFollowsTheRequest) {
  const int32_t stalled = submit("/stall");
  const int32_t queued = submit("/hello");
  ASSERT_TRUE(server().wait_for("/stall", 5s));
  EXPECT_EQ(telvo_get_request_status(stalled), kPending);
  EXPECT_EQ(telvo_get_request_status(queued), kPending);
  EXPECT_EQ(telvo_get_https_response_code(queued), 0);
  server().release_stalls();
  EXPECT_EQ(wait_done(stalled), kFinished);
  EXPECT_EQ(telvo_get_https_response_code(stalled), 503);
  EXPECT_EQ(wait_done(queued), kFinished);
  telvo_delete_request(queued);
  EXPECT_EQ(telvo_get_request_status(queued), kNotAvailable);
  EXPECT_EQ(telvo_get_request_status(stalled), kFinished);  // others are untouched
  telvo_delete_request(stalled);
}

// Host threads submit, poll, read with odd buffer sizes and delete at
// random moments; every finished result must be exactly what was served.
TEST(Threads, ManyHostsAtOnce) {
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> wrong{0}, finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      for (int i = 0; i < kEach; ++i) {
        const size_t n = random() % 5000;
        const int32_t rid = submit("/bytes/" + std::to_string(n));
        const int choice = static_cast<int>(random() % 4);
        if (choice == 0) {  // delete at once, queued or running
          telvo_delete_request(rid);
          if (telvo_get_request_status(rid) != kNotAvailable) ++wrong;
          continue;
        }
        std::vector<char> small(random() % 64 + 1);
        while (telvo_get_request_status(rid) == kPending) {
          telvo_get_https_response_data(rid, nullptr, small.data(), small.size());
          std::this_thread::yield();
        }
        if (telvo_get_request_status(rid) != kFinished) ++wrong;
        if (choice == 1) {
          if (body_of(rid) != pattern_bytes(n)) ++wrong;
          if (telvo_get_https_response_code(rid) != 200) ++wrong;
          ++finished;
        }
        telvo_delete_request(rid);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(finished.load(), 0);
}

// A host that reads the moment the status turns final must find every
// result there: the worker stores them before the status. A fault there
// would open a window of a few hundred nanoseconds, which timing alone
// rarely hits; under ThreadSanitizer each read is checked against the
// worker's writes, whenever it comes.
TEST(Threads, ResultsAreThereTheMomentTheStatusIsFinal) {
  constexpr int kThreads = 4, kEach = 50;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<char> headers(4096);
      for (int i = 0; i < kEach; ++i) {
        const int32_t rid = submit("/hello");
        const auto until = std::chrono::steady_clock::now() + 10s;
        int32_t status;
        while ((status = telvo_get_request_status(rid)) == kPending &&
               std::chrono::steady_clock::now() < until) {
        }
        const int32_t code = telvo_get_https_response_code(rid);
        const uint64_t n = telvo_get_https_response_headers(rid, headers.data(), headers.size());
        if (status != kFinished || code != 200 ||
            std::string_view(headers.data(), n).find("X-Custom:abc\n") == std::string_view::npos)
          ++wrong;
        telvo_delete_request(rid);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0) << "of " << kThreads * kEach;
}

}  // namespace
}  // namespace telvo_test
