#include "completions.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "request.h"

namespace telvo {
namespace {

using Clock = std::chrono::steady_clock;

// The queue may hold this many rids of deleted requests beyond those still
// to report before it is swept, so that a host that deletes ended requests
// it never took keeps the queue bounded by what it holds.
constexpr size_t kDroppedSlack = 64;

// How long and for how many ends the worker may hold back telling them
// (HoldingEnds).
constexpr uint32_t kHeldEnds = 32;
constexpr auto kHoldAtMost = std::chrono::microseconds(200);

void erase_one(std::vector<CompletionWaiter*>& list, CompletionWaiter* waiter) {
  auto found = std::find(list.begin(), list.end(), waiter);
  if (found != list.end()) list.erase(found);
}

uint64_t untaken_bytes(const Request& request) {
  std::lock_guard<BriefLock> body(request.body_lock);
  return request.kept().size;
}

// The first of the records that is ready, in the host's order; TimedOut
// when none is (a rid 0 has no request: it is ready). A waiter reads records only, never the
// registry: a record the host deleted is marked cancelled.
WaitAnswer first_ready(const int32_t* rids, const std::shared_ptr<Request>* records, size_t count,
                       uint64_t bytes) {
  for (size_t i = 0; i < count; ++i) {
    const Request* request = records[i].get();
    if (request == nullptr || request->cancelled.load(std::memory_order_acquire))
      return {rids[i], WaitReason::NoRequest};
    if (request->finished()) return {rids[i], WaitReason::Ended};
    if (bytes != 0 && untaken_bytes(*request) >= bytes) return {rids[i], WaitReason::Bytes};
  }
  return {};
}

}  // namespace

void report_end(Request& request) noexcept {
  if (request.completions != nullptr) request.completions->ended(request);
}

void report_body_grew(Request& request) noexcept {
  if (request.completions != nullptr) request.completions->body_grew(request);
}

void Wakes::add(CompletionWaiter& waiter) noexcept {
  if (waiter.woken) return;  // woken already, not yet looked
  waiter.woken = true;
  if (count_ == kMost) {
    waiter.wake.notify_one();
    return;
  }
  waiter.telling.fetch_add(1, std::memory_order_relaxed);
  waiters_[count_++] = &waiter;
}

Wakes::~Wakes() {
  for (size_t i = 0; i < count_; ++i) {
    waiters_[i]->wake.notify_one();
    // The last touch: the waiter may be gone right after.
    waiters_[i]->telling.fetch_sub(1, std::memory_order_release);
  }
}

void Completions::wake_waiters_of(Request& request, Wakes& wakes) {
  for (CompletionWaiter* waiter : request.waiters) wakes.add(*waiter);
}

void Completions::ended(Request& request) noexcept {
  // Against a waiter that counts itself in, then reads the status: one of
  // the two sees the other.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const bool waited = request.waited.load(std::memory_order_relaxed) != 0;
  if (reporting_.load(std::memory_order_relaxed)) {
    bool staged = false;
    {
      // A delete marks the record cancelled, then passes through this
      // lock before it absorbs: it finds the rid staged, or the worker
      // finds the record cancelled here.
      std::lock_guard<BriefLock> producer(stage_lock_);
      if (!request.cancelled.load(std::memory_order_acquire)) {
        staged = stage(request.rid);
        if (!staged) {
          // Full: a host that drains seldom. The ring is emptied into the
          // queue, which grows as the host lets it.
          std::lock_guard<std::mutex> lock(lock_);
          absorb();
          staged = stage(request.rid);
        }
      }
    }
    if (staged) after_staging();
  }
  if (!waited) return;
  Wakes wakes;
  std::lock_guard<std::mutex> lock(lock_);
  wake_waiters_of(request, wakes);
}

bool Completions::stage(int32_t rid) noexcept {
  const uint64_t tail = staged_tail_.load(std::memory_order_relaxed);
  if (tail - staged_head_.load(std::memory_order_acquire) == kStaged) return false;
  staged_[tail % kStaged] = rid;
  staged_tail_.store(tail + 1, std::memory_order_release);
  return true;
}

void Completions::after_staging() noexcept {
  // Against a waiter for the queue, which says it sleeps, then absorbs,
  // and a take or handle(), which lower or open the signal, then absorb:
  // of each two, one sees what the other did.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const bool sleeping = queue_sleeping_.load(std::memory_order_relaxed);
  const bool to_raise =
      signal_open_.load(std::memory_order_relaxed) && !raised_.load(std::memory_order_relaxed);
  if (!sleeping && !to_raise) return;
  if (holder_.load(std::memory_order_acquire) == current_thread_number()) {
    const Clock::time_point now = Clock::now();
    if (!owed_) {
      owed_ = true;
      held_ends_ = 0;
      held_since_ = now;
    }
    if (++held_ends_ < kHeldEnds && now - held_since_ < kHoldAtMost) return;
    owed_ = false;
  }
  tell_ends();
}

void Completions::tell_ends() noexcept {
  Wakes wakes;
  std::lock_guard<std::mutex> lock(lock_);
  // What is staged is left to the host's calls to absorb: they free what
  // the queue allocates, so they allocate it too.
  wake_queue_waiters(wakes);
}

void Completions::hold_ends(bool holding) noexcept {
  if (holding) {
    holder_.store(current_thread_number(), std::memory_order_release);
    return;
  }
  tell_held_ends();
  holder_.store(0, std::memory_order_release);
}

void Completions::tell_held_ends() noexcept {
  if (!std::exchange(owed_, false)) return;
  tell_ends();
}

void Completions::tell_held_ends_if_due() noexcept {
  if (owed_ && Clock::now() - held_since_ >= kHoldAtMost) tell_held_ends();
}

bool Completions::staged_waiting() const noexcept {
  return staged_tail_.load(std::memory_order_acquire) !=
         staged_head_.load(std::memory_order_relaxed);
}

void Completions::absorb() noexcept {
  const uint64_t head = staged_head_.load(std::memory_order_relaxed);
  const uint64_t tail = staged_tail_.load(std::memory_order_acquire);
  for (uint64_t at = head; at != tail; ++at) {
    const int32_t rid = staged_[at % kStaged];
    try {
      unreported_.insert(rid);
      try {
        ended_.push_back(rid);
      } catch (...) {
        unreported_.erase(rid);
        throw;
      }
    } catch (...) {
      // Out of memory: the end goes unreported, its status still tells it.
    }
  }
  staged_head_.store(tail, std::memory_order_release);
}

void Completions::wake_queue_waiters(Wakes& wakes) {
  if (unreported_.empty() && !staged_waiting()) return;
  raise();
  queue_sleeping_.store(false, std::memory_order_relaxed);
  for (CompletionWaiter* waiter : queue_waiters_) wakes.add(*waiter);
}

void Completions::start_reporting() {
  if (reporting_.load(std::memory_order_relaxed)) return;
  reporting_.store(true, std::memory_order_relaxed);
  // Against the worker, which stores a final status, then reads
  // reporting_: a host that reads a status after this, and finds the
  // request pending, gets its end reported.
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void Completions::raise() {
  if (!signal_open_.load(std::memory_order_relaxed) || raised_.load(std::memory_order_relaxed))
    return;
  signal_.raise();
  raised_.store(true, std::memory_order_relaxed);
}

void Completions::body_grew(Request& request) noexcept {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (request.waited.load(std::memory_order_relaxed) == 0) return;
  Wakes wakes;
  std::lock_guard<std::mutex> lock(lock_);
  uint64_t untaken = 0;
  bool counted = false;
  for (CompletionWaiter* waiter : request.waiters) {
    if (waiter->bytes == 0) continue;
    if (!counted) untaken = untaken_bytes(request), counted = true;
    if (untaken >= waiter->bytes) wakes.add(*waiter);
  }
}

void Completions::deleted(Request& request) noexcept {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (request.waited.load(std::memory_order_relaxed) == 0 &&
      !reporting_.load(std::memory_order_relaxed))
    return;
  // A stage under way ends before this goes on; a later one finds the
  // record cancelled.
  { const std::lock_guard<BriefLock> producer(stage_lock_); }
  Wakes wakes;
  std::lock_guard<std::mutex> lock(lock_);
  wake_waiters_of(request, wakes);
  absorb();
  drop(request.rid, wakes);
}

void Completions::drop(int32_t rid, Wakes& wakes) noexcept {
  if (unreported_.erase(rid) == 0) return;
  if (ended_.size() >= 2 * unreported_.size() + kDroppedSlack)
    std::erase_if(ended_, [this](int32_t kept) { return unreported_.count(kept) == 0; });
  lower_if_drained(wakes);
}

void Completions::lower_if_drained(Wakes& wakes) {
  if (!raised_.load(std::memory_order_relaxed) || !unreported_.empty()) return;
  signal_.lower();
  raised_.store(false, std::memory_order_relaxed);
  // Against the producer, which stages, then reads raised_: an end staged
  // meanwhile raises the signal again, here or there.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!staged_waiting()) return;
  absorb();
  wake_queue_waiters(wakes);
}

void Completions::shut_down() noexcept {
  std::lock_guard<std::mutex> lock(lock_);
  ++shutdowns_;
  for (CompletionWaiter* waiter : waiters_) {
    waiter->woken = true;
    waiter->wake.notify_one();
  }
}

void Completions::close() noexcept {
  std::lock_guard<std::mutex> lock(lock_);
  closed_ = true;
  for (CompletionWaiter* waiter : waiters_) {
    waiter->woken = true;
    waiter->wake.notify_one();
  }
}

WaitAnswer Completions::wait(const int32_t* rids, const std::shared_ptr<Request>* records,
                             size_t count, uint64_t bytes, int32_t timeout_ms) {
  const bool for_queue = count == 0;
  CompletionWaiter waiter;
  waiter.bytes = bytes;
  uint64_t shutdowns;
  {
    std::unique_lock<std::mutex> lock(lock_);
    if (closed_) return {0, WaitReason::Shutdown};
    if (for_queue) {
      start_reporting();
      absorb();
      if (!unreported_.empty()) return {0, WaitReason::Completions};
      if (timeout_ms == 0) return {};
    }
    shutdowns = shutdowns_;
    waiters_.push_back(&waiter);
    try {
      if (for_queue) queue_waiters_.push_back(&waiter);
      for (size_t i = 0; i < count; ++i) {
        if (records[i] == nullptr) continue;
        records[i]->waiters.push_back(&waiter);
        records[i]->waited.fetch_add(1, std::memory_order_relaxed);
      }
    } catch (...) {
      for (size_t i = 0; i < count; ++i) {
        if (records[i] == nullptr) continue;
        auto& list = records[i]->waiters;
        const auto before = list.size();
        std::erase(list, &waiter);
        records[i]->waited.fetch_sub(static_cast<uint32_t>(before - list.size()),
                                     std::memory_order_relaxed);
      }
      erase_one(queue_waiters_, &waiter);
      erase_one(waiters_, &waiter);
      throw;
    }
  }
  // Against the worker, which stores a status or body bytes, then reads
  // the records' waited.
  std::atomic_thread_fence(std::memory_order_seq_cst);

  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  WaitAnswer answer;
  std::unique_lock<std::mutex> lock(lock_, std::defer_lock);
  for (;;) {
    if (!for_queue) {
      answer = first_ready(rids, records, count, bytes);
      if (answer.reason != WaitReason::TimedOut) break;
    }
    lock.lock();
    if (for_queue) {
      absorb();
      if (unreported_.empty() && !waiter.woken) {
        // Against the producer, which stages, then reads queue_sleeping_:
        // an end staged meanwhile is absorbed here, or wakes this wait.
        queue_sleeping_.store(true, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        absorb();
      }
      if (!unreported_.empty()) {
        answer = {0, WaitReason::Completions};
        break;
      }
    }
    if (closed_ || shutdowns_ != shutdowns) {
      answer = {0, WaitReason::Shutdown};
      break;
    }
    if (!waiter.woken && timeout_ms != 0) {
      if (timeout_ms < 0)
        waiter.wake.wait(lock, [&] { return waiter.woken; });
      else
        waiter.wake.wait_until(lock, deadline, [&] { return waiter.woken; });
    }
    const bool woken = std::exchange(waiter.woken, false);
    // A shutdown during the wait answers so, even where it ended a request.
    if (closed_ || shutdowns_ != shutdowns) {
      answer = {0, WaitReason::Shutdown};
      break;
    }
    lock.unlock();
    if (woken) continue;
    // The time is up: a last look, for what changed just as it ran out.
    if (!for_queue) answer = first_ready(rids, records, count, bytes);
    lock.lock();
    if (for_queue) absorb();
    if (for_queue && !unreported_.empty()) answer = {0, WaitReason::Completions};
    break;
  }
  if (!lock.owns_lock()) lock.lock();
  for (size_t i = 0; i < count; ++i) {
    if (records[i] == nullptr) continue;
    erase_one(records[i]->waiters, &waiter);
    records[i]->waited.fetch_sub(1, std::memory_order_relaxed);
  }
  if (for_queue) erase_one(queue_waiters_, &waiter);
  erase_one(waiters_, &waiter);
  lock.unlock();
  // No one marks it any more; those that did are done with it before it
  // goes, each within a notify.
  while (waiter.telling.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  return answer;
}

size_t Completions::take(int32_t* rids, size_t capacity) {
  Wakes wakes;
  std::lock_guard<std::mutex> lock(lock_);
  start_reporting();
  absorb();
  size_t count = 0;
  while (count < capacity && !ended_.empty()) {
    const int32_t rid = ended_.front();
    ended_.pop_front();
    if (unreported_.erase(rid) != 0) rids[count++] = rid;
  }
  lower_if_drained(wakes);
  return count;
}

int64_t Completions::handle() {
  std::lock_guard<std::mutex> lock(lock_);
  start_reporting();
  if (!signal_.open()) return -1;
  signal_open_.store(true, std::memory_order_relaxed);
  // Against the producer, which stages, then reads signal_open_.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  absorb();
  if (!unreported_.empty()) raise();
  return signal_.handle();
}

void Completions::take_over(const Completions& left, const std::unordered_set<int32_t>& kept,
                            const std::vector<int32_t>& failed_here) {
  std::lock_guard<std::mutex> lock(lock_);
  if (!left.reporting_.load(std::memory_order_relaxed)) return;
  for (int32_t rid : left.ended_) {
    if (left.unreported_.count(rid) == 0 || kept.count(rid) == 0) continue;
    ended_.push_back(rid);
    unreported_.insert(rid);
  }
  // Those staged at the fork ended after every one absorbed.
  const uint64_t tail = left.staged_tail_.load(std::memory_order_acquire);
  for (uint64_t at = left.staged_head_.load(std::memory_order_relaxed); at != tail; ++at) {
    const int32_t rid = left.staged_[at % kStaged];
    if (kept.count(rid) == 0) continue;
    ended_.push_back(rid);
    unreported_.insert(rid);
  }
  for (int32_t rid : failed_here) {
    ended_.push_back(rid);
    unreported_.insert(rid);
  }
  start_reporting();
  // The child's signal is made by its first handle(), raised then.
}

void Completions::claim(Request& record) noexcept {
  std::lock_guard<std::mutex> lock(lock_);
  record.waiters.clear();
  record.waited.store(0, std::memory_order_relaxed);
  record.completions = this;
}

}  // namespace telvo
