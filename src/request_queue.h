// The requests waiting for the worker, in rid order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "request.h"

namespace telvo {

// A host may delete queued requests in any order while a stalled transfer
// holds the worker, so removal must not cost the length of the queue: a
// removed request leaves a gap that keeps its rid, so the slots stay sorted
// and a removal is a binary search. Gaps are dropped from the front as the
// worker reaches them, and all at once when they outnumber the requests.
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

 private:
  struct Slot {
    int32_t rid;
    std::shared_ptr<Request> request;  // null: removed
  };
  void drop_leading_gaps();

  std::deque<Slot> slots_;
  size_t live_ = 0;
};

}  // namespace telvo
