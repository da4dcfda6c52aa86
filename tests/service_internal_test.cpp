// The registry and the worker where the interface cannot reach: limits a
// test's lifetime never meets, and states that last only a moment.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <thread>

#include "own_service.h"
#include "service.h"
#include "test_server.h"

namespace telvo {
namespace {

using namespace std::chrono_literals;

TEST(Registry, RidsRunOutInsteadOfWrapping) {
  constexpr int32_t kLast = std::numeric_limits<int32_t>::max();
  Service service(kLast - 1);
  EXPECT_EQ(service.submit("GET", "", "", ""), kLast);
  EXPECT_EQ(service.submit("GET", "", "", ""), 0);  // never a valid rid
  EXPECT_EQ(service.submit("GET", "", "", ""), 0);
  EXPECT_EQ(service.find(0), nullptr);
  EXPECT_EQ(service.find(std::numeric_limits<int32_t>::min()), nullptr);
  ASSERT_NE(service.find(kLast), nullptr);
  service.remove(kLast);
  EXPECT_EQ(service.submit("GET", "", "", ""), 0);  // a removed rid is not handed out again
}

class Worker : public OwnService {};

// A delete marks the record cancelled under the registry lock, then takes
// it out of the queue under the queue lock; in between the worker may take
// it. Here the record stays in that state until the worker has passed it.
TEST_F(Worker, NeverStartsARecordCancelledWhileStillQueued) {
  const int32_t stalled = service_.submit("GET", server_.url("/stall"), "", "");
  ASSERT_TRUE(server_.wait_for("/stall", 5s));
  const int32_t cancelled = service_.submit("GET", server_.url("/bytes/7"), "", "");
  const int32_t next = service_.submit("GET", server_.url("/hello"), "", "");
  const std::shared_ptr<const Request> record = service_.find(cancelled);
  ASSERT_NE(record, nullptr);
  // A delete's first step, under the registry lock, without its second.
  ASSERT_TRUE(service_.look_up(cancelled, [](const std::shared_ptr<Request>* found) {
    if (found == nullptr) return false;
    (*found)->cancelled.store(true, std::memory_order_release);
    return true;
  }));
  server_.release_stalls();

  // The queue keeps submission order: once the next one has ended, the
  // worker has passed the cancelled one.
  EXPECT_EQ(final_status(next), RequestStatus::Succeeded);
  EXPECT_EQ(record->load_status(), RequestStatus::Queued) << "the worker started it";
  EXPECT_LT(record->progress.queued.fixed(), 0) << "its transfer began";
  EXPECT_TRUE(server_.received("/bytes/7").empty());
  EXPECT_EQ(server_.received("/hello").size(), 1u);
  for (int32_t rid : {stalled, cancelled, next}) service_.remove(rid);
}

}  // namespace
}  // namespace telvo
