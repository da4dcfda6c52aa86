#include "request_queue.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace telvo {
namespace {

constexpr size_t kSmallestTree = 64;

}  // namespace

void RequestQueue::push(std::shared_ptr<Request> request) {
  if (slots_.size() + 1 > tree_.size()) rebuild(2 * (slots_.size() + 1));
  const int32_t rid = request->rid;
  slots_.push_back(Slot{rid, std::move(request)});
  ++live_;
  count_at(slots_.size() - 1, +1);
}

std::shared_ptr<Request> RequestQueue::pop() {
  drop_leading_gaps();
  if (slots_.empty()) return nullptr;
  std::shared_ptr<Request> next = std::move(slots_.front().request);
  count_at(0, -1);
  pop_front_slot();
  --live_;
  return next;
}

bool RequestQueue::remove(int32_t rid) {
  auto slot = std::lower_bound(slots_.begin(), slots_.end(), rid,
                               [](const Slot& s, int32_t id) { return s.rid < id; });
  if (slot == slots_.end() || slot->rid != rid || !slot->request) return false;
  slot->request.reset();
  count_at(static_cast<size_t>(slot - slots_.begin()), -1);
  --live_;
  drop_leading_gaps();
  // Gaps count 0 in the tree, so trailing ones go without changing it.
  while (!slots_.empty() && !slots_.back().request) slots_.pop_back();
  // Each compaction follows at least as many removals as slots remain, so
  // a removal costs O(1) amortised on top of its search.
  if (slots_.size() > 2 * live_ + 64) {
    std::erase_if(slots_, [](const Slot& s) { return !s.request; });
    try {
      rebuild(2 * slots_.size());  // gives back the memory of a queue that shrank
    } catch (...) {
      rebuild(tree_.size());  // in place: allocates nothing
    }
  }
  return true;
}

size_t RequestQueue::ahead_of(int32_t rid) const {
  auto slot = std::lower_bound(slots_.begin(), slots_.end(), rid,
                               [](const Slot& s, int32_t id) { return s.rid < id; });
  if (slot == slots_.end() || slot->rid != rid || !slot->request) return 0;
  const size_t count = static_cast<size_t>(slot - slots_.begin());
  const size_t end = front_ + count;
  if (end <= tree_.size()) return counted_before(end) - counted_before(front_);
  return counted_before(tree_.size()) - counted_before(front_) + counted_before(end - tree_.size());
}

void RequestQueue::drop_leading_gaps() {
  while (!slots_.empty() && !slots_.front().request) pop_front_slot();
}

void RequestQueue::pop_front_slot() {
  slots_.pop_front();
  front_ = slots_.empty() ? 0 : (front_ + 1) & (tree_.size() - 1);
}

void RequestQueue::count_at(size_t index, int delta) {
  const size_t size = tree_.size();
  for (size_t i = ((front_ + index) & (size - 1)) + 1; i <= size; i += i & (~i + 1))
    tree_[i - 1] += static_cast<uint32_t>(delta);
}

uint64_t RequestQueue::counted_before(size_t position) const {
  uint64_t sum = 0;
  for (size_t i = position; i > 0; i -= i & (~i + 1)) sum += tree_[i - 1];
  return sum;
}

void RequestQueue::rebuild(size_t capacity) {
  const size_t size = std::bit_ceil(std::max({capacity, slots_.size(), kSmallestTree}));
  std::vector<uint32_t> fresh;
  if (size != tree_.size())
    fresh.resize(size);  // may throw: nothing changed yet
  else
    fresh.swap(tree_);
  std::fill(fresh.begin(), fresh.end(), 0u);
  for (size_t i = 0; i < slots_.size(); ++i)
    if (slots_[i].request) fresh[i] = 1;
  // Linear construction: each node passes its sum to its parent.
  for (size_t i = 1; i <= size; ++i) {
    const size_t parent = i + (i & (~i + 1));
    if (parent <= size) fresh[parent - 1] += fresh[i - 1];
  }
  tree_.swap(fresh);
  front_ = 0;
}

}  // namespace telvo
