// Body blocks of deleted requests kept for the next bodies: what is kept,
// what a body gets from it, and that an idle worker gives it all back.
#include "spare_blocks.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "service.h"
#include "test_server.h"

namespace telvo {
namespace {

using namespace std::chrono_literals;

void* block_of(size_t size) {
  void* block = std::malloc(size);
  EXPECT_NE(block, nullptr);
  return block;
}

TEST(SpareBlocks, HandsOutOnlyABlockWithinTheSizeAskedFor) {
  struct Case {
    size_t given;
    size_t least;
    size_t most;
    bool taken;
  };
  const Case cases[] = {
      {16400, 16385, 20480, true},         // the usual: a body of about the same size
      {16385, 16385, 16385, true},         // exactly
      {16384, 16385, 20480, false},        // one byte short
      {30000, 16385, 20480, false},        // too large: finish() would have shrunk it
      {2048, 2000, 6143, true},            // small ones too
      {512, 500, 4000, false},             // below the smallest kept
      {2 << 20, 2 << 20, 3 << 20, false},  // above the largest kept
      {1 << 20, 1 << 20, 1 << 20, true},   // the largest kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    SpareBlocks spares;
    spares.open();
    void* block = block_of(c.given);
    spares.give(block, c.given);
    size_t capacity = 0;
    void* taken = spares.take(c.least, c.most, &capacity);
    EXPECT_EQ(taken != nullptr, c.taken);
    if (taken != nullptr) {
      EXPECT_EQ(taken, block);
      EXPECT_EQ(capacity, c.given);
      EXPECT_EQ(spares.bytes(), 0u);
      std::free(taken);
    }
  }  // what is left is freed with the spares (the leak checker watches)
}

TEST(SpareBlocks, KeepsNothingWhileClosedAndABoundedAmountWhileOpen) {
  SpareBlocks spares;
  size_t capacity = 0;
  spares.give(block_of(4096), 4096);  // not yet opened
  EXPECT_EQ(spares.bytes(), 0u);
  EXPECT_EQ(spares.take(4096, 8191, &capacity), nullptr);

  spares.open();
  for (int i = 0; i < 40; ++i) spares.give(block_of(1 << 20), 1 << 20);
  EXPECT_EQ(spares.bytes(), SpareBlocks::kMostBytes);
  for (size_t i = 0; i < SpareBlocks::kMostBytes >> 20; ++i) {
    void* taken = spares.take(1 << 20, 1 << 20, &capacity);
    ASSERT_NE(taken, nullptr);
    std::free(taken);
  }
  EXPECT_EQ(spares.take(1 << 20, 1 << 20, &capacity), nullptr);

  spares.give(block_of(8192), 8192);
  spares.close();  // frees what it holds, and from now on what it is given
  EXPECT_EQ(spares.bytes(), 0u);
  spares.give(block_of(8192), 8192);
  EXPECT_EQ(spares.bytes(), 0u);
}

// Larger blocks are not kept, and not freed by the thread that gives them
// either while the worker is there to do it.
TEST(SpareBlocks, ALargeBlockWaitsForTheWorkerOnlyWhileOpen) {
  constexpr size_t kLarge = SpareBlocks::kLargestBlock + 1;
  SpareBlocks spares;
  int wakes = 0;
  spares.set_waker([](void* count) { ++*static_cast<int*>(count); }, &wakes);

  spares.give(block_of(kLarge), kLarge);  // closed: freed at once
  EXPECT_EQ(wakes, 0);
  EXPECT_FALSE(spares.has_retired());

  spares.open();
  spares.give(block_of(kLarge), kLarge);
  spares.give(block_of(64 << 20), 64 << 20);
  EXPECT_EQ(wakes, 2);
  EXPECT_TRUE(spares.has_retired());
  EXPECT_EQ(spares.bytes(), 0u);  // not kept for a body
  size_t capacity = 0;
  EXPECT_EQ(spares.take(kLarge, kLarge, &capacity), nullptr);
  spares.free_retired();
  EXPECT_FALSE(spares.has_retired());

  spares.give(block_of(kLarge), kLarge);
  EXPECT_TRUE(spares.has_retired());
  spares.close();  // frees it too (the leak checker watches)
  EXPECT_FALSE(spares.has_retired());
}

class SpareBodyBlocks : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(curl_global_init(CURL_GLOBAL_ALL), CURLE_OK); }
  static void TearDownTestSuite() { curl_global_cleanup(); }
  void SetUp() override { service_.replace_handle(curl_easy_init()); }

  // Submits a GET and waits up to 5 s for it to end.
  std::shared_ptr<const Request> fetch(const std::string& path) {
    const int32_t rid = service_.submit("GET", server_.url(path), "", "");
    for (int i = 0; i < 5000 && !service_.find(rid)->finished(); ++i)
      std::this_thread::sleep_for(1ms);
    std::shared_ptr<const Request> record = service_.find(rid);
    EXPECT_EQ(record->load_status(), RequestStatus::Succeeded) << path;
    return record;
  }

  // The worker may hold a finished record a moment longer than the host.
  bool spare_bytes_reach(size_t least) {
    for (int i = 0; i < 1000 && service_.spare_bytes() < least; ++i)
      std::this_thread::sleep_for(1ms);
    return service_.spare_bytes() >= least;
  }

  telvo_test::TestServer server_;
  Service service_;
};

TEST_F(SpareBodyBlocks, ADeletedBodysBlockCarriesTheNextBodyWhole) {
  std::shared_ptr<const Request> first = fetch("/bytes/16000");
  const char* block = first->data;
  const int32_t rid = first->rid;
  first.reset();
  service_.remove(rid);
  ASSERT_TRUE(spare_bytes_reach(16001));

  // Shorter, and as long again: each must be whole, NUL after it, no byte
  // of the body before.
  for (size_t size : {15000u, 16000u}) {
    std::shared_ptr<const Request> next = fetch("/bytes/" + std::to_string(size));
    const std::string expected = telvo_test::pattern_bytes(size);
    ASSERT_EQ(next->data_size, size);
    EXPECT_EQ(next->data, block) << "the block was not taken again";
    EXPECT_EQ(std::memcmp(next->data, expected.data(), size), 0);
    EXPECT_EQ(next->data[size], '\0');
    const int32_t next_rid = next->rid;
    next.reset();
    service_.remove(next_rid);
    ASSERT_TRUE(spare_bytes_reach(16001));
  }
}

// While a transfer in another lane keeps the worker busy, its spare blocks
// open: the large blocks of deleted bodies wait for it, and none is left.
TEST_F(SpareBodyBlocks, LargeDeletedBodiesAreFreedWhileTheWorkerRuns) {
  RequestOptions slow;
  slow.lane = 1;
  const int32_t busy = service_.submit("GET", server_.url("/delay/5000"), "", "", slow);
  std::vector<int32_t> rids;
  for (int i = 0; i < 3; ++i) rids.push_back(fetch("/bytes/3000000")->rid);
  for (int32_t rid : rids) service_.remove(rid);
  for (int i = 0; i < 400 && service_.blocks_to_free(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(service_.blocks_to_free());
  EXPECT_FALSE(service_.find(busy)->finished()) << "the worker was idle: the test shows nothing";
  service_.remove(busy);
}

TEST_F(SpareBodyBlocks, AnIdleWorkerGivesThemBack) {
  std::vector<int32_t> rids;
  for (int i = 0; i < 8; ++i) rids.push_back(fetch("/bytes/20000")->rid);
  for (int32_t rid : rids) service_.remove(rid);
  ASSERT_TRUE(spare_bytes_reach(8 * 20001));
  // Given back a second after the last transfer; 3 s at most.
  for (int i = 0; i < 300 && service_.spare_bytes() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(service_.spare_bytes(), 0u);
}

}  // namespace
}  // namespace telvo
