// Knowing that requests ended without polling: host threads that wait for
// some requests, and the queue of ended rids that an event loop drains when
// the OS object it watches is raised.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "platform.h"

namespace telvo {

struct Request;

// Why a wait returned, as telvo_wait tells it (TELVO_WAIT_*).
enum class WaitReason : int32_t {
  TimedOut = 0,
  Ended = 1,
  Bytes = 2,
  NoRequest = 3,
  Shutdown = 4,
  Completions = 5,
};

struct WaitAnswer {
  int32_t rid = 0;  // the request that is ready; 0 for TimedOut, Shutdown, Completions
  WaitReason reason = WaitReason::TimedOut;
};

// One host thread's wait, on its stack; linked from the records it waits
// for (Request::waiters) and from Completions::waiters_, under the lock.
struct CompletionWaiter {
  std::condition_variable wake;
  uint64_t bytes = 0;  // wakes for this many untaken body bytes; 0: only ends
  bool woken = false;  // something it waits for changed since it last looked
  // Threads that marked it woken under the lock and notify it after
  // letting go (Wakes): the wait ends only once they are done.
  std::atomic<uint32_t> telling{0};
};

// The waiters marked woken under Completions' lock, notified once the lock
// is let go: woken under it, a thread would only find the lock held and
// sleep once more, on the lock. Declared before the lock's guard, so that
// it notifies after the guard has let go.
class Wakes {
 public:
  Wakes() = default;
  Wakes(const Wakes&) = delete;
  Wakes& operator=(const Wakes&) = delete;
  ~Wakes();
  // With the lock held: marks `waiter` woken, where it is not yet.
  void add(CompletionWaiter& waiter) noexcept;

 private:
  static constexpr size_t kMost = 16;  // beyond these, notified under the lock
  std::array<CompletionWaiter*, kMost> waiters_{};
  size_t count_ = 0;
};

// Nothing here runs unless a host waits or has asked for completions: the
// worker's hooks read one atomic of the record and one of this object, and
// do more only when either says someone is there. Even then an end is
// staged without the lock: the worker takes it only to wake a thread that
// sleeps (once per sleep), to raise the signal (once per lowering), or for
// a record that threads wait for.
class Completions {
 public:
  Completions() = default;
  Completions(const Completions&) = delete;
  Completions& operator=(const Completions&) = delete;

  // The worker, after a record's final status is stored; a record never
  // ends twice. A record that was cancelled is not reported.
  void ended(Request& request) noexcept;
  // The worker, after body bytes were stored in the record.
  void body_grew(Request& request) noexcept;
  // A host's delete, after the record left the registry and was marked
  // cancelled: its waiters answer NoRequest, its end is never reported.
  void deleted(Request& request) noexcept;
  // telvo_shutdown: every wait under way answers Shutdown.
  void shut_down() noexcept;
  // The unload: every wait, under way or later, answers Shutdown.
  void close() noexcept;

  // A host thread. `records[i]` is the registered record of rids[i], null
  // where there is none. count 0 waits for ended rids to report. A
  // negative timeout waits without limit; 0 only looks. Throws
  // std::bad_alloc or std::system_error before it waits.
  WaitAnswer wait(const int32_t* rids, const std::shared_ptr<Request>* records, size_t count,
                  uint64_t bytes, int32_t timeout_ms);
  // Copies up to `capacity` rids of ended requests not reported yet, in the
  // order they ended, and forgets them; their count. The first call (or
  // that of handle()) starts the reporting.
  size_t take(int32_t* rids, size_t capacity);
  // The OS object raised while ended rids wait to be reported; -1 when the
  // OS gives none. Made on first call, the same afterwards.
  int64_t handle();

  // The worker's thread, for as long as it runs its loop (HoldingEnds):
  // while it stays busy, a thread that sleeps waiting for the queue, and
  // the signal, are told of the ends it stages every kHeldEnds ends, once
  // kHoldAtMost has passed since the first it held, and before it may wait
  // itself, since waking a thread costs the worker more than an end. The
  // ends are staged at once all the same, for any thread that looks; those
  // of other threads are told at once. hold_ends(false) tells what is held.
  void hold_ends(bool holding) noexcept;
  bool ends_held() const noexcept { return owed_; }
  void tell_held_ends() noexcept;
  void tell_held_ends_if_due() noexcept;

  // A fork holds it from before to right after it (see Service).
  std::mutex& lock_for_fork() { return lock_; }
  // In a child of a fork, on the new service's before anything else
  // touches it, with `left` as the fork left it: the ends `left` had yet to
  // report of the rids in `kept` stay to report, then `failed_here`, which
  // ended at the fork. Changes neither `left` nor a record. Throws
  // std::bad_alloc.
  void take_over(const Completions& left, const std::unordered_set<int32_t>& kept,
                 const std::vector<int32_t>& failed_here);
  // Then for every record of the child: it reports here, and the waiters
  // it had were the parent's threads'.
  void claim(Request& record) noexcept;

 private:
  // Ends staged by their producer without lock_, for the consumers to
  // absorb under it: a ring of rids written by one producer at a time
  // (stage_lock_) and read under lock_. The producer never waits for a
  // host's call, nor a host's call for the producer.
  static constexpr size_t kStaged = 1024;
  // With stage_lock_ held: false when the ring is full.
  bool stage(int32_t rid) noexcept;
  // The producer, after stage: what it owes to a waiter or the signal,
  // held back where the producer holds ends.
  void after_staging() noexcept;
  void tell_ends() noexcept;

  // With lock_ held.
  void absorb() noexcept;
  bool staged_waiting() const noexcept;
  void drop(int32_t rid, Wakes& wakes) noexcept;
  void lower_if_drained(Wakes& wakes);
  void raise();
  void wake_queue_waiters(Wakes& wakes);
  void start_reporting();
  static void wake_waiters_of(Request& request, Wakes& wakes);

  // Read by the worker's hooks without the lock; set once, under it.
  std::atomic<bool> reporting_{false};

  // The thread that holds ends back: its number, stored by itself alone
  // (0: none), and what only it touches.
  std::atomic<uint64_t> holder_{0};
  bool owed_ = false;       // a wake-up or the signal is held back
  uint32_t held_ends_ = 0;  // ends staged since the first held
  std::chrono::steady_clock::time_point held_since_{};

  // The staged ends: slots and the head written under lock_, the tail
  // under stage_lock_, each count on a cache line of its own. Every rid
  // from head to tail waits to be absorbed.
  BriefLock stage_lock_;
  alignas(64) std::atomic<uint64_t> staged_tail_{0};
  alignas(64) std::atomic<uint64_t> staged_head_{0};
  std::array<int32_t, kStaged> staged_{};

  // Guards everything below, and the records' waiters. Taken
  // after the worker's lock and after stage_lock_, never with a registry
  // shard's; a record's body_lock may be taken under it.
  alignas(64) std::mutex lock_;
  // Ended rids absorbed, in the order they ended, and those of them not
  // reported yet and not deleted: a rid of ended_ not in unreported_ is
  // skipped. Rids are never used twice by a service.
  std::deque<int32_t> ended_;
  std::unordered_set<int32_t> unreported_;
  CompletionSignal signal_;
  // Written under lock_, read by the producer without it: the signal is
  // made, it is raised, a waiter for the queue is about to sleep (or
  // sleeps) and nobody has woken it since.
  std::atomic<bool> signal_open_{false};
  std::atomic<bool> raised_{false};
  std::atomic<bool> queue_sleeping_{false};
  // Every wait under way, those for the queue (count 0) marked.
  std::vector<CompletionWaiter*> waiters_;
  std::vector<CompletionWaiter*> queue_waiters_;
  uint64_t shutdowns_ = 0;  // telvo_shutdown calls so far
  bool closed_ = false;
};

// Holds the ends of `completions` back for the life of the object: the
// worker's loop.
class HoldingEnds {
 public:
  explicit HoldingEnds(Completions& completions) noexcept : completions_(completions) {
    completions_.hold_ends(true);
  }
  ~HoldingEnds() { completions_.hold_ends(false); }
  HoldingEnds(const HoldingEnds&) = delete;
  HoldingEnds& operator=(const HoldingEnds&) = delete;

 private:
  Completions& completions_;
};

}  // namespace telvo
