// What a deleted request costs while the worker is held up. A stalled
// transfer may hold the worker for minutes while the host goes on submitting
// and deleting; a request deleted while queued must be freed at once, not
// when the worker reaches it, or memory grows with every such request (seen
// at 256 MB for 200,000 requests with 1 KB bodies), and a delete must not
// cost the length of the queue, whatever the request's place in it.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service.h"
#include "test_server.h"

namespace {

using namespace std::chrono_literals;

// A service whose worker is held by a transfer that never ends until the
// test lets it: everything submitted meanwhile stays queued.
class DeletedWhileQueued : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(curl_global_init(CURL_GLOBAL_ALL), CURLE_OK); }
  static void TearDownTestSuite() { curl_global_cleanup(); }

  void SetUp() override {
    service_.emplace();
    service_->replace_handle(curl_easy_init());
    stall_ = service_->submit("GET", server_.url("/stall"), "", "");
    ASSERT_TRUE(server_.wait_for("/stall", 5s));
  }
  void TearDown() override {
    server_.release_stalls();
    service_.reset();
  }

  // Ends the stall; true once `rid` has finished, within 5 s.
  bool release_and_wait_for(int32_t rid) {
    service_->remove(stall_);
    for (int i = 0; i < 5000 && !service_->find(rid)->finished(); ++i)
      std::this_thread::sleep_for(1ms);
    return service_->find(rid)->finished();
  }

  telvo_test::TestServer server_;
  std::optional<telvo::Service> service_;
  int32_t stall_ = 0;
};

TEST_F(DeletedWhileQueued, IsFreedAtOnceBehindAStall) {
  std::vector<int32_t> rids;
  std::vector<std::weak_ptr<const telvo::Request>> records;
  for (int i = 0; i < 60; ++i) {
    rids.push_back(
        service_->submit("POST", server_.url("/echo"), "X-A: 1", std::string(1000, 'b')));
    records.push_back(service_->find(rids.back()));
  }
  // From the back, the front and the middle of the queue.
  std::vector<size_t> order;
  for (size_t i = 59; i >= 40; --i) order.push_back(i);
  for (size_t i = 0; i < 20; ++i) order.push_back(i);
  for (size_t i = 20; i < 40; i += 2) order.push_back(i);
  for (size_t i = 21; i < 40; i += 2) order.push_back(i);
  for (size_t i : order) {
    service_->remove(rids[i]);
    EXPECT_TRUE(records[i].expired()) << "request " << i << " of the queue is still held";
  }
  // The worker then finds nothing of them.
  const int32_t after = service_->submit("GET", server_.url("/hello"), "", "");
  ASSERT_TRUE(release_and_wait_for(after));
  EXPECT_EQ(service_->status_of(after), telvo::RequestStatus::Succeeded);
  EXPECT_TRUE(server_.received("/echo").empty());
}

TEST_F(DeletedWhileQueued, InAnyOrderCostsNoQueueLengthEach) {
  // Erasing from the middle of the queue took 53 s for 300,000 deletes.
  constexpr int kQueued = 200'000;
  const std::string refused = "http://127.0.0.1:" + std::to_string(telvo_test::refused_port());
  std::vector<int32_t> rids;
  rids.reserve(kQueued);
  for (int i = 0; i < kQueued; ++i) rids.push_back(service_->submit("GET", refused, "", ""));
  const int32_t kept = rids[kQueued / 3];
  const auto start = std::chrono::steady_clock::now();
  // From the middle outwards, every other one first.
  for (int pass = 0; pass < 2; ++pass) {
    for (int step = 0; step < kQueued / 2; ++step) {
      for (int i : {kQueued / 2 + step, kQueued / 2 - 1 - step}) {
        if (i % 2 == pass && rids[i] != kept) service_->remove(rids[i]);
      }
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s)
      << "deleting queued requests out of order is not linear";

  // Only the one left is performed once the stall ends.
  const int32_t after = service_->submit("GET", server_.url("/hello"), "", "");
  ASSERT_TRUE(release_and_wait_for(after));
  EXPECT_EQ(service_->status_of(after), telvo::RequestStatus::Succeeded);
  EXPECT_TRUE(service_->find(kept)->finished());
  EXPECT_EQ(service_->find(kept)->response_code, CURLE_COULDNT_CONNECT);
}

}  // namespace
