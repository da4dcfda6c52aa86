#include "request_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace telvo {
namespace {

std::shared_ptr<Request> record(int32_t rid) {
  auto request = std::make_shared<Request>();
  request->rid = rid;
  return request;
}

std::vector<int32_t> drain(RequestQueue& queue) {
  std::vector<int32_t> rids;
  while (std::shared_ptr<Request> next = queue.pop()) rids.push_back(next->rid);
  return rids;
}

TEST(RequestQueue, RemovalsInAnyOrderKeepTheRestInRidOrder) {
  struct Case {
    const char* name;
    std::vector<int32_t> removed;
    std::vector<int32_t> left;
  };
  const std::vector<Case> cases = {
      {"none", {}, {1, 2, 3, 4, 5}}, {"front", {1, 2}, {3, 4, 5}},
      {"back", {5, 4}, {1, 2, 3}},   {"middle", {3, 2, 4}, {1, 5}},
      {"all", {2, 4, 1, 5, 3}, {}},  {"twice and unknown", {3, 3, 9, 0}, {1, 2, 4, 5}},
  };
  for (const Case& c : cases) {
    RequestQueue queue;
    for (int32_t rid = 1; rid <= 5; ++rid) queue.push(record(rid));
    for (int32_t rid : c.removed) queue.remove(rid);
    EXPECT_EQ(queue.size(), c.left.size()) << c.name;
    EXPECT_EQ(drain(queue), c.left) << c.name;
    EXPECT_TRUE(queue.empty()) << c.name;
  }
}

TEST(RequestQueue, RemovalDropsTheReferenceAtOnceAndCompactionKeepsOrder) {
  RequestQueue queue;
  std::vector<std::weak_ptr<Request>> held;
  for (int32_t rid = 1; rid <= 1000; ++rid) {
    auto request = record(rid);
    held.push_back(request);
    queue.push(std::move(request));
  }
  for (int32_t rid = 2; rid <= 1000; rid += 2) {
    EXPECT_TRUE(queue.remove(rid));
    EXPECT_TRUE(held[rid - 1].expired()) << rid;
  }
  // Past the point where gaps outnumber requests: removals keep working.
  for (int32_t rid = 3; rid <= 999; rid += 4) EXPECT_TRUE(queue.remove(rid));
  EXPECT_FALSE(queue.remove(2));
  std::vector<int32_t> expected;
  for (int32_t rid = 1; rid <= 1000; rid += 4) expected.push_back(rid);
  queue.push(record(2000));  // after the compacted slots
  expected.push_back(2000);
  EXPECT_EQ(drain(queue), expected);
}

}  // namespace
}  // namespace telvo
