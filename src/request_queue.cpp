#include "request_queue.h"

#include <algorithm>
#include <utility>

namespace telvo {

void RequestQueue::push(std::shared_ptr<Request> request) {
  const int32_t rid = request->rid;
  slots_.push_back(Slot{rid, std::move(request)});
  ++live_;
}

std::shared_ptr<Request> RequestQueue::pop() {
  drop_leading_gaps();
  if (slots_.empty()) return nullptr;
  std::shared_ptr<Request> next = std::move(slots_.front().request);
  slots_.pop_front();
  --live_;
  return next;
}

bool RequestQueue::remove(int32_t rid) {
  auto slot = std::lower_bound(slots_.begin(), slots_.end(), rid,
                               [](const Slot& s, int32_t id) { return s.rid < id; });
  if (slot == slots_.end() || slot->rid != rid || !slot->request) return false;
  slot->request.reset();
  --live_;
  drop_leading_gaps();
  while (!slots_.empty() && !slots_.back().request) slots_.pop_back();
  // Each compaction follows at least as many removals as slots remain, so
  // a removal costs O(1) amortised on top of its search.
  if (slots_.size() > 2 * live_ + 64) {
    std::erase_if(slots_, [](const Slot& s) { return !s.request; });
  }
  return true;
}

void RequestQueue::drop_leading_gaps() {
  while (!slots_.empty() && !slots_.front().request) slots_.pop_front();
}

}  // namespace telvo
