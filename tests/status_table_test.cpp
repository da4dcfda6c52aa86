// Statuses read without a lock: a cell answers only for the rid it holds,
// and the registry answers for the rest.
#include "status_table.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "own_service.h"
#include "service.h"
#include "test_server.h"

namespace telvo {
namespace {

using namespace std::chrono_literals;

constexpr int32_t kCells = static_cast<int32_t>(StatusTable::kCells);

// The worker publishes a final status in the cell before the record: a
// call that reads the record between the two must still find it ended, or
// a status poll could say "ended" and the next call "pending".
TEST(StatusTable, ARecordIsFinalOnceItsCellIs) {
  StatusTable table;
  Request record;
  record.rid = 9;
  record.status_cell = table.claim(9, RequestStatus::Queued);
  record.store_status(RequestStatus::Running);
  EXPECT_FALSE(record.finished());
  for (const RequestStatus final : {RequestStatus::Succeeded, RequestStatus::Failed}) {
    StatusTable::update(*record.status_cell, 9, final);  // the worker, between its two stores
    EXPECT_EQ(record.load_status(), final);
    EXPECT_TRUE(record.finished());
    StatusTable::update(*record.status_cell, 9, RequestStatus::Running);
  }
  // A cell that another rid took, or that was released, says nothing.
  table.claim(9 + kCells, RequestStatus::Succeeded);
  EXPECT_EQ(record.load_status(), RequestStatus::Running);
  table.release(9 + kCells);
  EXPECT_EQ(record.load_status(), RequestStatus::Running);
}

TEST(StatusTable, ACellAnswersOnlyForTheRidItHolds) {
  StatusTable table;
  RequestStatus status = RequestStatus::Created;
  EXPECT_FALSE(table.read(7, &status));  // never claimed

  std::atomic<uint64_t>* older = table.claim(7, RequestStatus::Queued);
  ASSERT_TRUE(table.read(7, &status));
  EXPECT_EQ(status, RequestStatus::Queued);
  StatusTable::update(*older, 7, RequestStatus::Running);
  ASSERT_TRUE(table.read(7, &status));
  EXPECT_EQ(status, RequestStatus::Running);

  // A newer rid takes the cell: the older one is no longer answered here,
  // and its updates leave the newer one's status alone.
  std::atomic<uint64_t>* newer = table.claim(7 + kCells, RequestStatus::Queued);
  EXPECT_EQ(newer, older);
  EXPECT_FALSE(table.read(7, &status));
  StatusTable::update(*older, 7, RequestStatus::Succeeded);
  ASSERT_TRUE(table.read(7 + kCells, &status));
  EXPECT_EQ(status, RequestStatus::Queued);
  table.release(7);  // not the cell's rid: changes nothing
  EXPECT_TRUE(table.read(7 + kCells, &status));

  // A released rid stays released, even when its transfer ends after.
  table.release(7 + kCells);
  EXPECT_FALSE(table.read(7 + kCells, &status));
  StatusTable::update(*newer, 7 + kCells, RequestStatus::Succeeded);
  EXPECT_FALSE(table.read(7 + kCells, &status));
}

TEST(StatusTable, NegativeAndLargestRidsKeepTheirStatus) {
  StatusTable table;
  for (int32_t rid :
       {-1, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
    table.claim(rid, RequestStatus::Failed);
    RequestStatus status = RequestStatus::Created;
    ASSERT_TRUE(table.read(rid, &status)) << rid;
    EXPECT_EQ(status, RequestStatus::Failed) << rid;
  }
}

class ServiceStatuses : public OwnService {};

TEST_F(ServiceStatuses, ARequestWhoseCellANewerOneTookIsAnsweredByTheRegistry) {
  const int32_t first = service_.submit("GET", server_.url("/hello"), "", "");
  ASSERT_EQ(final_status(first), RequestStatus::Succeeded);
  // Malformed URLs: they fail at once, without a connection.
  for (int32_t i = 1; i < kCells; ++i) service_.submit("GET", "", "", "");
  const int32_t last = service_.submit("GET", server_.url("/delay/300"), "", "");
  ASSERT_EQ(last, first + kCells);

  // The newer one's cell never answers for the older one.
  const RequestStatus pending = service_.status_of(last);
  EXPECT_TRUE(pending == RequestStatus::Queued || pending == RequestStatus::Running);
  EXPECT_EQ(service_.status_of(first), RequestStatus::Succeeded);
  EXPECT_EQ(final_status(first + 1), RequestStatus::Failed);  // the worker may lag
  EXPECT_EQ(final_status(last), RequestStatus::Succeeded);

  service_.remove(last);
  EXPECT_EQ(service_.status_of(last), RequestStatus::Failed);  // no such rid
  EXPECT_EQ(service_.status_of(first), RequestStatus::Succeeded);
  service_.remove(first);
  EXPECT_EQ(service_.status_of(first), RequestStatus::Failed);
}

}  // namespace
}  // namespace telvo
