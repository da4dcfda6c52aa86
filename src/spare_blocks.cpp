/*
 * Recycles malloc'd blocks through singly linked lists sorted by size, each block carrying its own
 * link. A given block goes to the front of its size's list, to the separate retired list if it is
 * too large, or straight to free. Taking unlinks a block and subtracts its size from the shared
 * byte count. Whole lists are detached under the lock and freed after it is released.
 */
#include "spare_blocks.h"

#include <bit>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>

namespace telvo {

// Needs a capacity of at least 1 KiB. The three bits below the top one choose the eighth: 1536 has
// doubling 10 and 1536 >> 7 = 12, whose low bits give 4, so list 4. Exactly 1 MiB gives list 80,
// hence the one extra list.
size_t SpareBlocks::list_of(size_t capacity) noexcept {
  const int doubling = std::bit_width(capacity) - 1;  // capacity >= 2^doubling
  const size_t eighth = (capacity >> (doubling - 3)) & (kListsPerDoubling - 1);
  return static_cast<size_t>(doubling - 10) * kListsPerDoubling + eighth;
}

void SpareBlocks::free_all(Spare* list) noexcept {
  while (list != nullptr) {
    // Read first, since the link lies inside the block being freed.
    Spare* next = list->next;
    list->~Spare();
    std::free(list);
    list = next;
  }
}

void SpareBlocks::give(void* block, size_t capacity) noexcept {
  if (block == nullptr) return;
  if (capacity > kLargestBlock && wake_ != nullptr && is_open()) {
    bool retired = false;
    {
      std::lock_guard<BriefLock> guard(lock_);
      // Checked again under the lock: a close in between has already emptied the lists, and the
      // block would be left behind.
      if (is_open()) {
        retired_ = new (block) Spare{retired_, capacity};
        has_retired_.store(true, std::memory_order_relaxed);
        retired = true;
      }
    }
    if (retired) {
      wake_(wake_context_);
      return;
    }
  }
  if (capacity >= kSmallestBlock && capacity <= kLargestBlock && is_open()) {
    std::lock_guard<BriefLock> guard(lock_);
    if (is_open() && bytes_ + capacity <= kMostBytes) {
      Spare*& list = lists_[list_of(capacity)];
      list = new (block) Spare{list, capacity};
      bytes_ += capacity;
      return;
    }
  }
  std::free(block);
}

void* SpareBlocks::take(size_t least, size_t most, size_t* capacity) noexcept {
  if (least < kSmallestBlock || least > kLargestBlock) return nullptr;
  std::lock_guard<BriefLock> guard(lock_);
  if (bytes_ == 0) return nullptr;
  // A fitting block is in least's list or the next; a few looks each, as
  // the blocks of a list are mostly of one size.
  constexpr int kLooks = 4;
  const size_t first = list_of(least);
  // For a 1 MiB least, first is already kLists, so the second bound keeps the next index inside
  // the array.
  for (size_t index = first; index <= first + 1 && index <= kLists; ++index) {
    Spare** link = &lists_[index];
    for (int look = 0; *link != nullptr && look < kLooks; ++look, link = &(*link)->next) {
      Spare* spare = *link;
      if (spare->capacity < least || spare->capacity > most) continue;
      *link = spare->next;
      bytes_ -= spare->capacity;
      *capacity = spare->capacity;
      spare->~Spare();
      return spare;
    }
  }
  return nullptr;
}

size_t SpareBlocks::bytes() const noexcept {
  std::lock_guard<BriefLock> guard(lock_);
  return bytes_;
}

void SpareBlocks::open() noexcept {
  if (is_open()) return;
  std::lock_guard<BriefLock> guard(lock_);
  open_.store(true, std::memory_order_relaxed);
}

void SpareBlocks::free_retired() noexcept {
  if (!has_retired()) return;
  Spare* retired;
  {
    std::lock_guard<BriefLock> guard(lock_);
    retired = std::exchange(retired_, nullptr);
    has_retired_.store(false, std::memory_order_relaxed);
  }
  free_all(retired);
}

void SpareBlocks::close() noexcept {
  Spare* freed[kLists + 2];
  {
    std::lock_guard<BriefLock> guard(lock_);
    open_.store(false, std::memory_order_relaxed);
    for (size_t index = 0; index <= kLists; ++index)
      freed[index] = std::exchange(lists_[index], nullptr);
    freed[kLists + 1] = std::exchange(retired_, nullptr);
    has_retired_.store(false, std::memory_order_relaxed);
    bytes_ = 0;
  }
  // Outside the lock: freeing some thousand blocks takes a while.
  for (Spare* spare : freed) free_all(spare);
}

}  // namespace telvo
