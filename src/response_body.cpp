#include "response_body.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform.h"

namespace telvo {
namespace {

// Spare room smaller than this, or than an eighth of the body, is not worth
// a realloc at the end.
constexpr size_t kWorthShrinking = 4096;

// From this size on a block is one the C library maps on its own (its
// mmap threshold grows to at most 32 MiB on 64-bit glibc), so it grows by
// moving its pages (mremap) rather than its bytes, and most of the time of
// filling it is page faults: its pages are asked for a chunk at a time,
// ahead of the bytes, in one call each instead of a fault per 4 KiB.
constexpr size_t kWorthPrefaulting = size_t{32} << 20;
constexpr size_t kPrefaultChunk = size_t{1} << 20;

}  // namespace

size_t ResponseBody::next_capacity(size_t needed, int64_t announced) const {
  if (most_kept_ != 0 && announced >= 0 && static_cast<uint64_t>(announced) > most_kept_)
    announced = static_cast<int64_t>(most_kept_);
  const size_t doubled = capacity_ > SIZE_MAX / 2 ? SIZE_MAX : capacity_ * 2;
  size_t target = std::max(needed, doubled);
  if (announced >= 0 && static_cast<uint64_t>(announced) < SIZE_MAX) {
    const size_t end = static_cast<size_t>(announced) + 1;  // the NUL after the body
    if (end >= needed) {
      if (capacity_ == 0)
        target = std::max(needed, std::min(end, kMaxReservedBody + 1));
      else if (end / 2 <= target)  // at most one doubling away: go there at once
        target = end;
    }
  }
  if (most_held_ != 0 && most_held_ < SIZE_MAX)
    target = std::min(target, std::max(needed, static_cast<size_t>(most_held_) + 1));
  return target;
}

void* ResponseBody::take_spare(size_t& target) noexcept {
  if (spares_ == nullptr) return nullptr;
  // From now on the record gives its block back there, wherever it came from.
  request_.spare_blocks = spares_;
  // No larger than finish() would leave it.
  const size_t most = target + std::max(kWorthShrinking - 1, target / 8);
  return spares_->take(target, most, &target);
}

void ResponseBody::drop_taken() {
  const uint64_t from = request_.taken.load(std::memory_order_relaxed);
  if (from == 0) return;
  const uint64_t kept = request_.data_size - from;
  std::memmove(request_.data, request_.data + from, static_cast<size_t>(kept) + 1);
  request_.data_size = kept;
  request_.taken.store(0, std::memory_order_relaxed);
}

bool ResponseBody::append(const char* bytes, size_t n, int64_t announced) {
  std::lock_guard<BriefLock> lock(request_.body_lock);
  if (request_.data_size + n + 1 > capacity_) drop_taken();
  const uint64_t size = request_.data_size;
  if (size > SIZE_MAX - 1 - n) return false;
  const size_t needed = static_cast<size_t>(size) + n + 1;
  if (needed > capacity_) {
    size_t target = next_capacity(needed, announced);
    void* grown = capacity_ == 0 ? take_spare(target) : nullptr;
    if (grown == nullptr) grown = std::realloc(request_.data, target);
    if (grown == nullptr && target > needed) {  // the room to spare was too much to ask
      target = needed;
      grown = std::realloc(request_.data, target);
    }
    if (grown == nullptr) return false;
    request_.data = static_cast<char*>(grown);
    capacity_ = target;
    request_.data_capacity = target;
  }
  if (capacity_ >= kWorthPrefaulting && needed > prefaulted_) prefault(size, needed);
  if (n != 0) std::memcpy(request_.data + size, bytes, n);
  request_.data_size = size + n;
  request_.data[size + n] = '\0';
  return true;
}

// Never more than a chunk beyond the bytes stored: a server that announces
// more than it sends costs at most a chunk of pages beyond what it sent,
// the rest of its block untouched address space.
void ResponseBody::prefault(size_t stored, size_t needed) {
  const size_t from = std::max(prefaulted_, stored);
  prefaulted_ = std::min(capacity_, std::max(needed, from + kPrefaultChunk));
  prefault_pages(request_.data + from, prefaulted_ - from);
}

void ResponseBody::finish() {
  std::lock_guard<BriefLock> lock(request_.body_lock);
  if (request_.data == nullptr) return;
  drop_taken();
  const size_t used = static_cast<size_t>(request_.data_size) + 1;
  const size_t spare = capacity_ - used;
  if (spare < kWorthShrinking || spare <= used / 8) return;
  // A failed shrink leaves the block as it was, which is still right.
  if (void* smaller = std::realloc(request_.data, used)) {
    request_.data = static_cast<char*>(smaller);
    capacity_ = used;
    request_.data_capacity = used;
  }
}

}  // namespace telvo
