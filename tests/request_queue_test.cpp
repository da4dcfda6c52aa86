/*
 * Checks the queue's order, its removal by rid and its count of requests ahead. Two tests apply
 * fixed removals and then pop everything to compare what is left; the third applies random
 * operations to the queue and to a std::set and compares the two after each round. The set can
 * serve as the model because rids are pushed in increasing order, so its sorted order is also the
 * queue order.
 */
#include "request_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <vector>

namespace telvo {
namespace {

std::shared_ptr<Request> record(int32_t rid) {
  auto request = std::make_shared<Request>();
  request->rid = rid;
  return request;
}

// Pops until a null pointer comes back, so the queue is empty afterwards; a check of its size has
// to come before this call.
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
    // The queue held the last strong reference, since the local pointer was moved in and went out
    // of scope. Rids start at 1, so rid 2 is at index 1.
    EXPECT_TRUE(held[rid - 1].expired()) << rid;
  }
  // Past the point where gaps outnumber requests: removals keep working.
  for (int32_t rid = 3; rid <= 999; rid += 4) EXPECT_TRUE(queue.remove(rid));
  EXPECT_FALSE(queue.remove(2));
  // The even rids and then 3, 7, ..., 999 are gone, which leaves 1, 5, ..., 997: 250 requests.
  std::vector<int32_t> expected;
  for (int32_t rid = 1; rid <= 1000; rid += 4) expected.push_back(rid);
  queue.push(record(2000));  // after the compacted slots
  expected.push_back(2000);
  EXPECT_EQ(drain(queue), expected);
}

// The count ahead against a plain count, through growth, removals in any
// order, pops, compactions and a ring that wraps around.
TEST(RequestQueue, AheadCountsTheRequestsBeforeInEveryShape) {
  // The fixed seed makes a failing round repeat on the next run.
  std::mt19937 random(7);
  RequestQueue queue;
  std::set<int32_t> queued;
  int32_t next_rid = 1;
  for (int round = 0; round < 6000; ++round) {
    // Grows to a few thousand first, then shrinks and grows at random.
    const unsigned what = random() % 10;
    // A push round adds 0 to 3 requests, 1.5 on average. At 7 in 10 rounds that outruns the
    // removals; at 4 in 10 it adds about 0.6 a round, as many as leave. An empty set must come
    // here, because the other branches take a remainder by its size or read its first element.
    if (what < (round < 2000 ? 7u : 4u) || queued.empty()) {
      for (unsigned n = random() % 4; n > 0; --n) {
        queue.push(record(next_rid));
        queued.insert(next_rid++);
      }
    } else if (what < 8) {
      auto victim = queued.begin();
      std::advance(victim, random() % queued.size());
      EXPECT_TRUE(queue.remove(*victim));
      queued.erase(victim);
    } else {
      std::shared_ptr<Request> first = queue.pop();
      ASSERT_TRUE(first);
      EXPECT_EQ(first->rid, *queued.begin());
      queued.erase(queued.begin());
    }
    ASSERT_EQ(queue.size(), queued.size());
    // A few rids each round: the first, the last, one between and one gone.
    std::vector<int32_t> probes = {next_rid - 1, next_rid, 0};
    if (!queued.empty()) {
      probes.push_back(*queued.begin());
      auto some = queued.begin();
      std::advance(some, random() % queued.size());
      probes.push_back(*some);
    }
    for (int32_t rid : probes) {
      const auto found = queued.find(rid);
      // With 3, 5 and 9 queued, rid 9 has 2 ahead; an absent rid such as 4 counts 0, the same as
      // the front.
      const size_t expected =
          found == queued.end() ? 0 : static_cast<size_t>(std::distance(queued.begin(), found));
      ASSERT_EQ(queue.ahead_of(rid), expected) << "rid " << rid << " round " << round;
    }
  }
}

}  // namespace
}  // namespace telvo
