// The requests waiting for the worker, in rid order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "request.h"

namespace telvo {

// A host may delete queued requests in any order while a stalled transfer
// holds the worker, so removal must not cost the length of the queue: a
// removed request leaves a gap that keeps its rid, so the slots stay sorted
// and a removal is a binary search. Gaps are dropped from the front as the
// worker reaches them, and all at once when they outnumber the requests.
// Hosts poll how many requests are ahead of theirs, so that count is kept
// in a Fenwick tree over the slots (1 a request, 0 a gap): O(log n) too.
// Not thread-safe: the service guards it with its queue lock.
class RequestQueue {
 public:
  bool empty() const { return live_ == 0; }
  size_t size() const { return live_; }

  // `request->rid` must exceed every rid queued before. Throws
  // std::bad_alloc with nothing changed.
  void push(std::shared_ptr<Request> request);
  // The first request, taken out of the queue; null when it is empty.
  std::shared_ptr<Request> pop();
  // Takes the request with `rid` out and drops the queue's reference to it
  // at once; false when it is not queued.
  bool remove(int32_t rid);
  // How many requests are queued before the one with `rid`; 0 when it is
  // first or not queued.
  size_t ahead_of(int32_t rid) const;

 private:
  struct Slot {
    int32_t rid;
    std::shared_ptr<Request> request;  // null: removed
  };
  void drop_leading_gaps();
  void pop_front_slot();

  // The tree is a ring: the slot at index i of slots_ is at position
  // (front_ + i) mod its size, a power of two at least slots_.size().
  void count_at(size_t index, int delta);
  uint64_t counted_before(size_t position) const;  // positions [0, position)
  // Rebuilds the tree for the slots as they are, at least `capacity` large.
  // Throws std::bad_alloc with nothing changed.
  void rebuild(size_t capacity);

  std::deque<Slot> slots_;
  size_t live_ = 0;
  std::vector<uint32_t> tree_;
  size_t front_ = 0;  // position of slots_.front() in the ring
};

}  // namespace telvo
