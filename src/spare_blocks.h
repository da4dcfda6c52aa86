// Body blocks of deleted requests, kept a short while for the next bodies.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>

#include "platform.h"

namespace telvo {

// The worker allocates response bodies in its own heap arena and the host
// frees them with its deletes. When a host deletes a batch of results, the
// C library hands the arena's freed top back to the OS, and the next batch
// faults every 4 KiB page in again: a cost a host should not have to tune
// its allocator for. So a deleted body's block is kept here while the
// worker is busy or has just been, and the worker takes it for a body of
// about the same size. What is kept is bounded (kMostBytes, blocks of
// kSmallestBlock..kLargestBlock) and given back once the worker has been
// idle a while (close).
//
// A block larger than those kept is not freed by the delete either while
// the worker is there: giving its pages back to the OS takes a while per
// page (some 40 ms for 256 MiB, 300 ms for 2 GiB), which would stall the
// host's thread. It waits here for the worker, which is woken and frees it
// (free_retired).
//
// The blocks are linked through their own first bytes, so keeping one
// allocates nothing: a delete never fails for memory, and never allocates.
// Thread-safe.
class SpareBlocks {
 public:
  static constexpr size_t kSmallestBlock = size_t{1} << 10;
  static constexpr size_t kLargestBlock = size_t{1} << 20;
  static constexpr size_t kMostBytes = size_t{32} << 20;

  SpareBlocks() = default;
  ~SpareBlocks() { close(); }
  SpareBlocks(const SpareBlocks&) = delete;
  SpareBlocks& operator=(const SpareBlocks&) = delete;

  // Any thread: keeps the malloc'd block of `capacity` bytes, or frees it
  // when closed, full, or of a size not kept; while open, one larger than
  // kLargestBlock waits for the worker instead, which the waker is told.
  void give(void* block, size_t capacity) noexcept;
  // Before any block is given: called, outside the lock, on the thread that
  // gave a large block to be freed.
  void set_waker(void (*wake)(void* context), void* context) noexcept {
    wake_ = wake;
    wake_context_ = context;
  }
  // The worker: frees the large blocks given since it last did.
  void free_retired() noexcept;
  bool has_retired() const noexcept { return has_retired_.load(std::memory_order_relaxed); }
  // The worker: a kept block of least..most bytes (its size in *capacity),
  // or null.
  void* take(size_t least, size_t most, size_t* capacity) noexcept;

  // The worker, when it takes a request: blocks given from now on are kept.
  void open() noexcept;
  // The worker, idle, and the stop: frees every block kept or waiting to be
  // freed, and those given from now on until the next open.
  void close() noexcept;
  bool is_open() const noexcept { return open_.load(std::memory_order_relaxed); }
  // The bytes kept now.
  size_t bytes() const noexcept;

 private:
  struct Spare {  // at the start of a kept block
    Spare* next;
    size_t capacity;
  };
  // Eight lists per doubling of the size, so a list's blocks differ by at
  // most an eighth of their size.
  static constexpr size_t kListsPerDoubling = 8;
  static constexpr size_t kLists = 10 * kListsPerDoubling;  // 1 KiB up to 1 MiB
  static size_t list_of(size_t capacity) noexcept;
  static void free_all(Spare* list) noexcept;

  mutable BriefLock lock_;
  std::atomic<bool> open_{false};  // written under lock_
  std::array<Spare*, kLists + 1> lists_{};
  size_t bytes_ = 0;
  Spare* retired_ = nullptr;              // large blocks for the worker to free
  std::atomic<bool> has_retired_{false};  // written under lock_
  void (*wake_)(void*) = nullptr;
  void* wake_context_ = nullptr;
};

}  // namespace telvo
