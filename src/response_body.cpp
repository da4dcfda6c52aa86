#include "response_body.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace telvo {
namespace {

// Spare room smaller than this, or than an eighth of the body, is not worth
// a realloc at the end.
constexpr size_t kWorthShrinking = 4096;

}  // namespace

size_t ResponseBody::next_capacity(size_t needed, int64_t announced) const {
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
  return target;
}

bool ResponseBody::append(const char* bytes, size_t n, int64_t announced) {
  const uint64_t size = request_.data_size;
  if (size > SIZE_MAX - 1 - n) return false;
  const size_t needed = static_cast<size_t>(size) + n + 1;
  if (needed > capacity_) {
    size_t target = next_capacity(needed, announced);
    void* grown = std::realloc(request_.data, target);
    if (grown == nullptr && target > needed) {  // the room to spare was too much to ask
      target = needed;
      grown = std::realloc(request_.data, target);
    }
    if (grown == nullptr) return false;
    request_.data = static_cast<char*>(grown);
    capacity_ = target;
  }
  if (n != 0) std::memcpy(request_.data + size, bytes, n);
  request_.data_size = size + n;
  request_.data[size + n] = '\0';
  return true;
}

void ResponseBody::finish() {
  if (request_.data == nullptr) return;
  const size_t used = static_cast<size_t>(request_.data_size) + 1;
  const size_t spare = capacity_ - used;
  if (spare < kWorthShrinking || spare <= used / 8) return;
  // A failed shrink leaves the block as it was, which is still right.
  if (void* smaller = std::realloc(request_.data, used)) {
    request_.data = static_cast<char*>(smaller);
    capacity_ = used;
  }
}

}  // namespace telvo
