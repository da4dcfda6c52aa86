// The statuses of registered requests, readable without a lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace telvo {

enum class RequestStatus : int32_t {
  Created = -3,
  Queued = -2,
  Running = 1,
  Succeeded = 0,
  Failed = -1,
};

inline bool is_final(RequestStatus s) {
  return s == RequestStatus::Succeeded || s == RequestStatus::Failed;
}

// A cell per rid modulo kCells holds a rid and its status. Host threads that
// poll one request flat out would otherwise all take its registry shard's
// lock, and slow each other and the rest of the machine down; here a poll
// only reads. A newer rid may take an older one's cell, whose polls then
// take the lock: the registry stays what answers.
class StatusTable {
 public:
  static constexpr size_t kCells = 4096;

  // With the rid's registry shard locked, as the rid enters it.
  std::atomic<uint64_t>* claim(int32_t rid, RequestStatus status) noexcept {
    std::atomic<uint64_t>& cell = cell_of(rid);
    cell.store(encode(rid, status), std::memory_order_release);
    return &cell;
  }
  // With the rid's registry shard locked, as the rid leaves it: no poll
  // finds it here afterwards.
  void release(int32_t rid) noexcept {
    std::atomic<uint64_t>& cell = cell_of(rid);
    uint64_t seen = cell.load(std::memory_order_relaxed);
    while (rid_of(seen) == rid && !cell.compare_exchange_weak(seen, 0)) {
    }
  }
  // True, with *status, when the rid's cell holds it.
  bool read(int32_t rid, RequestStatus* status) const noexcept {
    return read_cell(cell_of(rid), rid, status);
  }
  static bool read_cell(const std::atomic<uint64_t>& cell, int32_t rid,
                        RequestStatus* status) noexcept {
    const uint64_t seen = cell.load(std::memory_order_acquire);
    if (seen == 0 || rid_of(seen) != rid) return false;
    *status = static_cast<RequestStatus>(static_cast<int32_t>(static_cast<uint32_t>(seen)));
    return true;
  }
  // Any thread, after the record's own status changed: the cell's too,
  // while it still holds the rid, so that a released one stays released.
  static void update(std::atomic<uint64_t>& cell, int32_t rid, RequestStatus status) noexcept {
    uint64_t seen = cell.load(std::memory_order_relaxed);
    while (rid_of(seen) == rid &&
           !cell.compare_exchange_weak(seen, encode(rid, status), std::memory_order_release,
                                       std::memory_order_relaxed)) {
    }
  }

 private:
  // Rids are never 0, so 0 is an empty cell.
  static uint64_t encode(int32_t rid, RequestStatus status) noexcept {
    return uint64_t{static_cast<uint32_t>(rid)} << 32 |
           static_cast<uint32_t>(static_cast<int32_t>(status));
  }
  static int32_t rid_of(uint64_t cell) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(cell >> 32));
  }
  std::atomic<uint64_t>& cell_of(int32_t rid) noexcept {
    return cells_[static_cast<uint32_t>(rid) % kCells];
  }
  const std::atomic<uint64_t>& cell_of(int32_t rid) const noexcept {
    return cells_[static_cast<uint32_t>(rid) % kCells];
  }

  std::array<std::atomic<uint64_t>, kCells> cells_{};
};

}  // namespace telvo
