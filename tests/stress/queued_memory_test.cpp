// What a deleted request costs while the worker is held up. A stalled
// transfer may hold the worker for minutes while the host goes on submitting
// and deleting; a request deleted while queued must be freed at once, not
// when the worker reaches it, or memory grows with every such request (seen
// at 256 MB for 200,000 requests with 1 KB bodies).
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service.h"
#include "test_server.h"

namespace {

using namespace std::chrono_literals;

TEST(DeletedWhileQueued, IsFreedAtOnceBehindAStall) {
  telvo_test::TestServer server;
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_ALL), CURLE_OK);
  {
    telvo::Telvo service;
    service.replace_handle(curl_easy_init());
    const int32_t stall = service.submit("GET", server.url("/stall"), "", "");
    ASSERT_TRUE(server.wait_for("/stall", 5s));

    std::vector<int32_t> rids;
    std::vector<std::weak_ptr<const telvo::Request>> records;
    for (int i = 0; i < 60; ++i) {
      rids.push_back(service.submit("POST", server.url("/echo"), "X-A: 1", std::string(1000, 'b')));
      records.push_back(service.find(rids.back()));
    }
    // From the back, the front and the middle of the queue.
    std::vector<size_t> order;
    for (size_t i = 59; i >= 40; --i) order.push_back(i);
    for (size_t i = 0; i < 20; ++i) order.push_back(i);
    for (size_t i = 20; i < 40; i += 2) order.push_back(i);
    for (size_t i = 21; i < 40; i += 2) order.push_back(i);
    for (size_t i : order) {
      service.remove(rids[i]);
      EXPECT_TRUE(records[i].expired()) << "request " << i << " of the queue is still held";
    }
    // The worker then finds nothing of them.
    const int32_t after = service.submit("GET", server.url("/hello"), "", "");
    service.remove(stall);
    for (int i = 0; i < 5000 && !service.find(after)->finished(); ++i)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(service.status_of(after), telvo::RequestStatus::Succeeded);
    EXPECT_TRUE(server.received("/echo").empty());
    server.release_stalls();
  }
  curl_global_cleanup();
}

}  // namespace
