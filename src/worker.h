// The worker: one thread that runs the transfers of every lane through one
// libcurl multi handle, the lanes' queues and easy handles, and how the
// host's calls wake it.
#pragma once

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "completions.h"
#include "platform.h"
#include "request.h"
#include "request_queue.h"
#include "spare_blocks.h"
#include "transfer.h"

namespace telvo {

// Each lane performs its requests one at a time, in rid order; the lanes'
// transfers run side by side on the one worker thread. Lane 0 performs on
// the handle that telvo_init_service makes; every other lane makes a handle
// of its own when it is first used and keeps it until the shutdown. All of
// them share the multi handle's connections.
class Worker {
 public:
  // Where lookup threads cannot be left alone, a handle stopped during a
  // name lookup stays behind until the lookup ends (remove_or_leave). While
  // this many do, counted over every multi handle of the library (those a
  // shutdown handed to finish_stuck_lookups too), a request that needs a
  // lookup fails at once with 6. Lookups that had begun before may still
  // be stopped: never more than kMostStuckLookups - 1 + kLanes are left.
  static constexpr size_t kMostStuckLookups = 4;

  // Its thread holds the ends it stages back while it stays busy, and
  // tells them before each of its waits (Completions::hold_ends).
  Worker(SpareBlocks& spares, Completions& completions);
  ~Worker() { stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts the worker's thread where none runs, so that it is there before
  // the first request. Throws std::system_error or std::bad_alloc.
  void start();
  // Queues `request` in its lane and wakes the worker where that lets it
  // start at once; starts the worker's thread where none runs. `request`
  // rid must exceed every rid queued before. Throws std::bad_alloc or
  // std::system_error with nothing queued.
  void push(std::shared_ptr<Request> request);
  // A take left a transfer paused for its window room to go on: the worker
  // looks at once.
  void wake_paused();
  // A deleted request: out of its queue at once (a stalled transfer can
  // hold a lane for minutes while the host goes on submitting and
  // deleting); if it runs, the worker is woken to abort it.
  void withdraw(const Request& request);
  // How many requests are queued ahead of `request` in its lane, while it
  // is queued; -1 once the worker has taken it.
  int64_t queued_ahead_of(const Request& request);

  // Stores `fresh` as lane 0's handle and cleans up the one it replaces;
  // null cleans up every lane's handle and the multi handle too. Running
  // transfers are aborted and waited for first, so no handle ever changes
  // under a transfer. False, with `fresh` cleaned up and no handle kept,
  // when the multi handle cannot be made.
  bool replace_handle(CURL* fresh);

  // Ends the worker for good (running transfers are aborted, queued
  // requests never performed) and cleans up every handle. Idempotent.
  void stop();

  // What the worker holds now, for a soak run that watches a host's memory
  // over hours: requests queued, lanes busy, lanes' handles made, handles
  // left in their lookups (this multi handle's, and of every one).
  struct Holdings {
    size_t queued = 0, busy = 0, handles = 0, stuck = 0, lookups_left = 0;
  };
  Holdings holdings();

  // A fork holds the lock from before to right after it (see Service).
  std::mutex& lock_for_fork() { return lock_; }
  // In a child of a fork, with the lock held by the fork: whether lane 0
  // held a handle. Nothing else of the copy is touched there.
  bool held_handle_at_fork() const { return lanes_[0].handle != nullptr; }

 private:
  struct Lane {
    RequestQueue queue;
    // Lane 0's is the service's; the others' are made when first used.
    CURL* handle = nullptr;
    bool busy = false;  // a transfer of this lane runs
    // The worker's alone: the running transfer, and the handle that takes
    // the place of one left stuck in its lookup once the lane settles.
    std::unique_ptr<Transfer> transfer;
    CURL* replacement = nullptr;
  };
  // Room for every handle that can be stuck at once: the bound, and one
  // per lane stopped while just under it. Fixed, so that leaving one
  // behind never fails for memory.
  static constexpr size_t kStuckRoom = kMostStuckLookups + kLanes;
  struct Stuck {
    std::array<CURL*, kStuckRoom> handles{};
    size_t count = 0;
  };
  // A request taken off its lane's queue under the lock, its transfer to
  // be set up outside it.
  struct Start {
    std::shared_ptr<Request> request;
    size_t lane = 0;
    bool has_handles = false;  // lane 0 holds one: the service is set up
    bool alone = false;        // no other lane's transfer runs as it starts
  };

  void start_thread();
  void main();
  // The loop's phases, in this order.
  bool wait_for_work(std::unique_lock<std::mutex>& lock);
  void linger_for_work(std::unique_lock<std::mutex>& lock);
  // While the spare blocks are kept (kKeepSpareBlocks after the last
  // transfer), waits for `ready`; closes them once that passes. True:
  // ready came first.
  template <typename Ready>
  bool wait_keeping_spares(std::unique_lock<std::mutex>& lock, Ready ready);
  void take_lanes();
  void start_transfers();
  void end_late_lookups();
  void begin_turns();
  void perform();
  void resume_taken();
  void end_on_refused_resume(size_t lane, CURLcode refused);
  void stop_or_stall();
  void wait_for_sockets();
  void settle();
  bool wait_for_host(std::unique_lock<std::mutex>& lock);
  bool any_in_multi() const;
  bool only_waits_for_host() const;

  // With lock_ held, while the worker is not in the multi handle: every
  // handle, taken out for cleaning up outside the lock.
  struct Handles {
    std::array<CURL*, kLanes + 1> easy{};
    Stuck stuck;
    CURLM* multi = nullptr;
  };
  Handles take_handles();
  static void clean_up(const Handles& handles);

  // The worker only, outside the lock.
  void end_transfer(size_t lane, CURLcode result, EndedBy why);
  void remove_or_leave(size_t lane);
  void ended(size_t lane);
  void attribute_readiness();
  // What a transfer starting a hop is told: how many lookups of stopped
  // requests stay behind, when that many allow no further one.
  static size_t lookups_stuck();
  // With lock_ held: makes the worker in the multi handle look at the stop
  // flags and the lanes now. True when it may wait for wakeup_ instead,
  // which the caller notifies once it has let go of the lock.
  bool wake();
  // With lock_ held, the worker outside the multi handle while transfers
  // run: they wait for the host (wait_for_host), or their thread has left.
  // Makes the worker look at its transfers now, starting a thread where
  // none runs; true when the caller notifies wakeup_ once it has let go of
  // the lock.
  bool wake_for_host();
  // With lock_ held and no thread running the loop: ends the transfers
  // that the last one left waiting for the host, on the calling thread.
  void end_left_transfers(std::unique_lock<std::mutex>& lock);
  // A host's delete left a large body block for the worker to free.
  static void wake_to_free(void* self);
  // The thread running the loop, as it last started. Not thread_local:
  // where that takes a key with a destructor in this library, a host
  // thread that outlives an unload would call into freed code.
  std::atomic<std::thread::id> thread_id_{};

  SpareBlocks& spares_;
  Completions& completions_;

  // Guards everything down to in_multi_.
  std::mutex lock_;
  std::condition_variable wakeup_;  // for the worker while idle: work, a handle change done, stop
  std::condition_variable idle_;    // for handle changers: no transfer runs, the multi is free
  std::array<Lane, kLanes> lanes_;
  size_t queued_ = 0;  // in all lanes' queues
  size_t active_ = 0;  // lanes busy
  // Requests ever pushed; also read without the lock, by the worker's
  // linger for work.
  std::atomic<uint64_t> pushes_{0};
  CURLM* multi_ = nullptr;
  int handle_changes_ = 0;  // callers waiting to swap handles; nothing starts meanwhile
  bool running_ = true;
  bool present_ = false;   // a thread runs the worker loop
  bool in_multi_ = false;  // the worker is inside the multi handle's calls, unlocked
  // A take or a delete for one of the transfers that wait for the host,
  // since the worker last looked at them.
  bool poked_ = false;
  // Handles stopped during a lookup that removing them would wait for,
  // left in the multi handle until it ends (remove_or_leave). The
  // worker's while it is in the multi handle; taken by the shutdown or the
  // stop otherwise.
  Stuck stuck_;
  WorkerThreads threads_;

  std::atomic<Abort> abort_{Abort::None};  // polled by the running transfers
  // A request was pushed to an idle lane since the worker last took the
  // lanes (under lock_): the turns under way end at their next piece.
  std::atomic<bool> turn_cut_{false};

  std::mutex stop_lock_;  // serialises stop()

  // The worker's alone: lanes whose transfers ended, for settle() to free,
  // and whether lanes went idle in the last turn (then it lingers for work).
  std::array<Start, kLanes> starting_{};
  size_t starting_count_ = 0;
  std::array<size_t, kLanes> ended_{};
  size_t ended_count_ = 0;
  bool just_busy_ = false;
  // The lane from which transfers paused for their turn's bound go on next.
  size_t next_turn_ = 0;
  // Bulk transfers held back for urgent ones (see begin_turns): since
  // when, and whether this turn holds them.
  bool holding_bulk_ = false;
  bool hold_now_ = false;
  bool urgent_ended_ = false;  // one ended while they were held
  Transfer::Clock::time_point held_since_{};
};

// Cleans up handles stopped during a lookup, with their multi handle and
// the reference to libcurl's global state each holds: on a detached thread
// where there can be one, else here, waiting for the lookups to end. Never
// under a lock. Nothing else may use them any more.
void finish_stuck_lookups(const CURL* const* stuck, size_t count, CURLM* multi);

}  // namespace telvo
