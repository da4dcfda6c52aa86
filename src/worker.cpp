#include "worker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <thread>
#include <utility>

#include "transfer_progress.h"

namespace telvo {
namespace {

using Clock = std::chrono::steady_clock;

// How long the worker watches for the next request after its lanes went
// idle before it sleeps. A host that submits the next request as soon as
// it has the last answer does so within a few microseconds; finding it
// without a sleep saves the host's submit the wake-up of the worker and the
// worker the time it takes to be scheduled again (each several
// microseconds). Costs a host that submits more rarely at most this much
// CPU per request, and nothing while idle.
constexpr std::chrono::microseconds kLingerForWork{20};

// How long an idle worker keeps the body blocks of deleted requests for
// the next ones: long enough for a host that deletes a batch of results
// and then submits the next batch, short enough that memory the host gave
// back is soon the OS's again.
constexpr std::chrono::seconds kKeepSpareBlocks{1};

// The longest the worker waits for libcurl's sockets while transfers run:
// the stall rule is looked at least this often.
constexpr std::chrono::milliseconds kLongestPoll{1000};

// What a transfer may store in one turn of the loop (see begin_turns), and
// how many of those paused for it go on in a turn: alone, enough that a
// turn's own cost does not show; beside others, one of libcurl's reads,
// and one transfer a turn, in turn. Seven downloads that read what they
// could made a small request in another lane wait 28 ms; one piece each
// every turn still 0.4-0.7 ms.
constexpr size_t kTurnBytesAlone = size_t{256} << 10;
constexpr size_t kTurnBytesBeside = CURL_MAX_WRITE_SIZE;
constexpr size_t kPausedGoingOnBesideOthers = 1;

// Bulk transfers with nothing else running, though, read on for a long
// turn, one at a time: each pause leaves the server waiting on a full
// socket, and two 256 MiB bodies side by side took 0.25-0.30 s in turns of
// a read or of 256 KiB, 0.13-0.19 s in turns of 4 MiB (libcurl's own loop,
// never pausing, 0.13-0.16 s); beside 300 small GETs, turns of 16 MiB ran
// 0.79x-0.90x curl --parallel's rate where 4 MiB ran 0.73x-0.80x. A
// request pushed meanwhile cuts the turn under way at the piece it has
// read (turn_cut_), so it waits for one read of one transfer, as beside
// others; a transfer waiting for bytes keeps the turns at one read.
constexpr size_t kTurnBytesBulk = size_t{16} << 20;

// Even so, each turn beside seven downloads moves a piece of one of them,
// and reading it costs the worker more than a small request's whole
// exchange: a small GET beside them took several such turns, 1.7x (4x on
// two cores) what raw libcurl's took on a thread of its own. So while a
// transfer is urgent (Transfer::urgent: in its first bytes), the bulk
// transfers paused for their turn stay paused and the worker waits for the
// urgent one's socket alone. Held at most this long in a row, then the
// bulk goes on as it would without them for a while: a host that keeps
// lanes busy with small requests still leaves the downloads a fifth of the
// worker.
constexpr std::chrono::microseconds kHoldBulkAtMost{1000};
constexpr std::chrono::microseconds kReleaseBulkFor{250};

// Connections the multi handle keeps open for later requests: every lane's
// to a few servers. libcurl's default follows the number of transfers
// running, which closes a lane's connection as soon as the others are idle.
constexpr long kKeptConnections = 4 * kLanes;

// Whether curl_global_init and curl_global_cleanup may run on two threads
// at once. Asked on the worker only.
bool global_init_is_thread_safe() {
  static const bool safe =
      (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_THREADSAFE) != 0;
  return safe;
}

CURLM* make_multi() {
  CURLM* multi = curl_multi_init();
  if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kKeptConnections);
  return multi;
}

// Lookups of stopped requests that have not ended, in every multi handle:
// the worker's and those that shutdowns handed on. Each holds a thread and
// its handles until it ends, however its request was stopped.
std::atomic<size_t> lookups_left{0};

// Once its lookup has ended.
void clean_up_stuck_handle(CURLM* multi, CURL* handle) {
  curl_multi_remove_handle(multi, handle);
  curl_easy_cleanup(handle);
  curl_global_cleanup();
  lookups_left.fetch_sub(1, std::memory_order_relaxed);
}

struct StuckLookups {
  std::array<CURL*, kLanes + Worker::kMostStuckLookups> handles{};
  size_t count = 0;
  CURLM* multi = nullptr;
};

void clean_up_stuck(const StuckLookups& stuck) {
  // Each removal waits for the handle's lookup to end.
  for (size_t i = 0; i < stuck.count; ++i) clean_up_stuck_handle(stuck.multi, stuck.handles[i]);
  curl_multi_cleanup(stuck.multi);
}

}  // namespace

void finish_stuck_lookups(const CURL* const* stuck, size_t count, CURLM* multi) {
  if (multi == nullptr) return;
  auto* owned = new (std::nothrow) StuckLookups;
  StuckLookups here;
  StuckLookups& taken = owned != nullptr ? *owned : here;
  taken.count = std::min(count, taken.handles.size());
  for (size_t i = 0; i < taken.count; ++i) taken.handles[i] = const_cast<CURL*>(stuck[i]);
  taken.multi = multi;
  if (owned != nullptr && count != 0) {
    const auto finish = [](void* context) {
      const std::unique_ptr<StuckLookups> mine(static_cast<StuckLookups*>(context));
      clean_up_stuck(*mine);
    };
    if (start_detached_thread(finish, owned)) return;
  }
  clean_up_stuck(taken);
  delete owned;
}

Worker::Worker(SpareBlocks& spares, Completions& completions)
    : spares_(spares), completions_(completions) {
  spares_.set_waker(&wake_to_free, this);
}

void Worker::wake_to_free(void* self) {
  Worker& worker = *static_cast<Worker*>(self);
  // The worker frees what it gave up itself in its next turn.
  if (std::this_thread::get_id() == worker.thread_id_.load(std::memory_order_relaxed)) return;
  bool notify;
  {
    std::lock_guard<std::mutex> lock(worker.lock_);
    notify = worker.wake();
  }
  if (notify) worker.wakeup_.notify_one();
}

void Worker::start() {
  std::lock_guard<std::mutex> lock(lock_);
  if (running_ && !present_) start_thread();
}

void Worker::push(std::shared_ptr<Request> request) {
  Lane& lane = lanes_[static_cast<size_t>(request->options.lane)];
  bool notify;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (running_ && !present_) start_thread();
    lane.queue.push(std::move(request));
    ++queued_;
    pushes_.fetch_add(1, std::memory_order_relaxed);
    // A busy lane takes it up when its transfer ends; the worker looks then.
    if (!lane.busy) turn_cut_.store(true, std::memory_order_relaxed);
    notify = !lane.busy && wake();
  }
  if (notify) wakeup_.notify_one();
}

void Worker::wake_paused() {
  bool notify = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (in_multi_)
      curl_multi_wakeup(multi_);
    else
      notify = wake_for_host();
  }
  if (notify) wakeup_.notify_one();
}

void Worker::withdraw(const Request& request) {
  bool notify = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    Lane& lane = lanes_[static_cast<size_t>(request.options.lane)];
    if (lane.queue.remove(request.rid))
      --queued_;
    else if (lane.busy && in_multi_)
      curl_multi_wakeup(multi_);  // it runs: the worker aborts it now
    else if (lane.busy)
      notify = wake_for_host();
  }
  if (notify) wakeup_.notify_one();
}

int64_t Worker::queued_ahead_of(const Request& request) {
  std::lock_guard<std::mutex> lock(lock_);
  if (request.load_status() != RequestStatus::Queued) return -1;
  // The worker marks a record Running as it takes it off the queue, so a
  // Queued one is in the queue.
  return static_cast<int64_t>(
      lanes_[static_cast<size_t>(request.options.lane)].queue.ahead_of(request.rid));
}

Worker::Holdings Worker::holdings() {
  std::lock_guard<std::mutex> lock(lock_);
  Holdings held;
  held.queued = queued_;
  held.busy = active_;
  for (const Lane& lane : lanes_) held.handles += lane.handle != nullptr ? 1 : 0;
  held.stuck = stuck_.count;
  held.lookups_left = lookups_left.load(std::memory_order_relaxed);
  return held;
}

bool Worker::wake() {
  if (!in_multi_) return true;
  curl_multi_wakeup(multi_);
  return false;
}

bool Worker::wake_for_host() {
  if (active_ == 0) return false;
  poked_ = true;
  if (present_ || !running_) return present_;
  try {
    start_thread();
  } catch (...) {
    // None now: the next call that wakes the worker tries again, and the
    // stop ends the transfers itself.
  }
  return false;
}

void Worker::end_left_transfers(std::unique_lock<std::mutex>& lock) {
  // This thread runs the loop's part meanwhile: nothing starts another.
  present_ = true;
  in_multi_ = true;
  lock.unlock();
  for (size_t i = 0; i < kLanes; ++i) {
    if (lanes_[i].transfer) end_transfer(i, CURLE_ABORTED_BY_CALLBACK, EndedBy::Libcurl);
  }
  lock.lock();
  in_multi_ = false;
  present_ = false;
  settle();
}

bool Worker::replace_handle(CURL* fresh) {
  Handles old;
  bool kept = true;
  {
    std::unique_lock<std::mutex> lock(lock_);
    // Transfers that the last thread left waiting for the host are aborted
    // by a thread of the loop, or here if none can start.
    if (running_ && !present_ && active_ > 0) {
      try {
        start_thread();
      } catch (...) {
        end_left_transfers(lock);
      }
    }
    ++handle_changes_;
    if (active_ > 0 && abort_.load() == Abort::None) abort_.store(Abort::HandleChange);
    if (in_multi_)
      curl_multi_wakeup(multi_);
    else if (active_ > 0)
      wakeup_.notify_one();  // it waits for the host
    idle_.wait(lock, [this] { return active_ == 0 && !in_multi_; });
    if (fresh != nullptr && multi_ == nullptr) multi_ = make_multi();
    if (fresh == nullptr) {
      old = take_handles();
    } else if (multi_ == nullptr) {
      old.easy[0] = fresh;
      kept = false;
    } else {
      old.easy[0] = std::exchange(lanes_[0].handle, fresh);
    }
    if (--handle_changes_ == 0 && abort_.load() == Abort::HandleChange) abort_.store(Abort::None);
  }
  wakeup_.notify_one();
  clean_up(old);
  return kept;
}

void Worker::stop() {
  std::lock_guard<std::mutex> serial(stop_lock_);
  {
    std::lock_guard<std::mutex> lock(lock_);
    running_ = false;
    abort_.store(Abort::Unload);
    wake();
  }
  wakeup_.notify_one();
  // Joining is what lets an unload free the code.
  threads_.join();
  Handles all;
  {
    std::unique_lock<std::mutex> lock(lock_);
    // Ended here when the last thread left them waiting for the host (an
    // unload under the loader lock could not wait for a thread to do it).
    if (!present_ && active_ > 0) end_left_transfers(lock);
    all = take_handles();
  }
  clean_up(all);
  spares_.close();
}

Worker::Handles Worker::take_handles() {
  Handles taken;
  for (size_t i = 0; i < kLanes; ++i) taken.easy[i] = std::exchange(lanes_[i].handle, nullptr);
  taken.stuck = std::exchange(stuck_, Stuck{});
  taken.multi = std::exchange(multi_, nullptr);
  return taken;
}

void Worker::clean_up(const Handles& handles) {
  for (CURL* handle : handles.easy) {
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
  finish_stuck_lookups(handles.stuck.handles.data(), handles.stuck.count, handles.multi);
}

void Worker::start_thread() {
  threads_.start([](void* self) { static_cast<Worker*>(self)->main(); }, this);
  present_ = true;
}

// One turn of the loop: take up the lanes' next requests, let libcurl move
// every transfer on, end those that are done, stopped or stalled, and wait
// for the sockets, a wake-up or the nearest stall limit.
void Worker::main() {
  thread_id_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  struct Leaving {
    std::atomic<std::thread::id>& id;
    ~Leaving() { id.store(std::thread::id(), std::memory_order_relaxed); }
  } leaving{thread_id_};
  const HoldingEnds holding(completions_);  // told before each wait, and as the thread leaves
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    if (!wait_for_work(lock)) {
      present_ = false;  // the next push starts another thread
      return;
    }
    if (!running_ && active_ == 0) return;
    take_lanes();
    in_multi_ = true;
    lock.unlock();
    spares_.free_retired();
    start_transfers();
    if (any_in_multi()) {
      end_late_lookups();
      perform();
      resume_taken();
      stop_or_stall();
      // Turns that never wait (bulk transfers with bytes waiting) must not
      // hold the ends back past their bound.
      completions_.tell_held_ends_if_due();
      // A lane whose transfer ended may have its next request waiting;
      // nothing is left to wait for once the last handle stuck in its
      // lookup has been cleaned up.
      if (ended_count_ == 0 && any_in_multi()) wait_for_sockets();
    }
    lock.lock();
    in_multi_ = false;
    settle();
    if (!wait_for_host(lock)) {
      present_ = false;  // the next take, delete, submit or handle change starts another
      return;
    }
  }
}

template <typename Ready>
bool Worker::wait_keeping_spares(std::unique_lock<std::mutex>& lock, Ready ready) {
  if (!spares_.is_open()) return false;
  if (wakeup_.wait_for(lock, kKeepSpareBlocks, ready)) return true;
  lock.unlock();
  spares_.close();
  lock.lock();
  return false;
}

// Watches for the next push a short while, with the lock released. A stop
// sets abort_; a handle change finds the lock free.
void Worker::linger_for_work(std::unique_lock<std::mutex>& lock) {
  const uint64_t seen = pushes_.load(std::memory_order_relaxed);
  lock.unlock();
  const auto until = Clock::now() + kLingerForWork;
  while (pushes_.load(std::memory_order_relaxed) == seen &&
         abort_.load(std::memory_order_relaxed) == Abort::None && Clock::now() < until) {
  }
  lock.lock();
}

bool Worker::wait_for_work(std::unique_lock<std::mutex>& lock) {
  if (!running_) return true;
  if (active_ > 0) {
    // The host's next small request, after the answer to the last, would
    // otherwise wait for a round of every bulk transfer held back for it.
    if (std::exchange(urgent_ended_, false) && queued_ == 0 && handle_changes_ == 0)
      linger_for_work(lock);
    return true;
  }
  const auto ready = [this] {
    return !running_ || spares_.has_retired() ||
           (handle_changes_ == 0 && (queued_ > 0 || stuck_.count > 0));
  };
  if (ready()) return true;
  completions_.tell_held_ends();
  if (std::exchange(just_busy_, false)) {
    linger_for_work(lock);
    if (ready()) return true;
  }
  if (wait_keeping_spares(lock, ready)) return true;
  if (kWorkerIdleLimit.count() == 0) {
    wakeup_.wait(lock, ready);
    return true;
  }
  while (!wakeup_.wait_for(lock, kWorkerIdleLimit, ready)) {
    if (queued_ == 0 && stuck_.count == 0) return false;
  }
  return true;
}

// Where a thread of the worker keeps the library loaded (kWorkerIdleLimit),
// one whose every transfer waits for the host (Transfer::waits_for_host)
// waits for it as an idle one waits for work, and leaves after as long: a
// host that has freed the library without a shutdown takes nothing more,
// and a worker that stayed would keep the library mapped for good. The
// transfers stay in the multi handle, paused, for the next thread
// (wake_for_host), or for the stop of an unload, which ends them. False:
// the thread leaves.
bool Worker::wait_for_host(std::unique_lock<std::mutex>& lock) {
  if (kWorkerIdleLimit.count() == 0 || !only_waits_for_host()) return true;
  completions_.tell_held_ends();
  const uint64_t seen = pushes_.load(std::memory_order_relaxed);
  const auto woken = [this, seen] {
    return poked_ || !running_ || handle_changes_ > 0 || stuck_.count > 0 ||
           spares_.has_retired() || pushes_.load(std::memory_order_relaxed) != seen;
  };
  const bool go_on =
      wait_keeping_spares(lock, woken) || wakeup_.wait_for(lock, kWorkerIdleLimit, woken);
  poked_ = false;
  return go_on;
}

bool Worker::only_waits_for_host() const {
  if (!running_ || active_ == 0 || handle_changes_ > 0 || stuck_.count > 0 || spares_.has_retired())
    return false;
  for (const Lane& lane : lanes_) {
    if (lane.transfer ? !lane.transfer->waits_for_host() : !lane.queue.empty()) return false;
  }
  return true;
}

void Worker::take_lanes() {
  starting_count_ = 0;
  turn_cut_.store(false, std::memory_order_relaxed);
  if (!running_ || handle_changes_ > 0 || queued_ == 0) return;
  const bool has_handles = lanes_[0].handle != nullptr;
  for (size_t i = 0; i < kLanes && queued_ > 0; ++i) {
    Lane& lane = lanes_[i];
    while (!lane.busy && !lane.queue.empty()) {
      std::shared_ptr<Request> next = lane.queue.pop();
      --queued_;
      if (next->cancelled.load(std::memory_order_acquire)) continue;  // deleted while queued
      // Running from the moment it leaves the queue, under the lock, so
      // that the requests behind it never count it out of what is ahead.
      // Its queued time ends at that moment too, fixed before the status
      // says so: a host that reads RUNNING never reads another QUEUED_US.
      publish_start(*next);
      next->store_status(RequestStatus::Running);
      lane.busy = true;
      ++active_;
      starting_[starting_count_++] = Start{std::move(next), i, has_handles};
    }
  }
  if (starting_count_ == 1 && active_ == 1) starting_[0].alone = true;
  if (starting_count_ > 0) spares_.open();
}

void Worker::start_transfers() {
  for (size_t i = 0; i < starting_count_; ++i) {
    Start& start = starting_[i];
    Lane& lane = lanes_[start.lane];
    if (start.has_handles && lane.handle == nullptr) lane.handle = curl_easy_init();
    if (start.has_handles && lane.handle == nullptr) {
      // Memory ran out, which 43 (no handle: the host's set-up) would not tell.
      fail_unstarted(*start.request, CURLE_OUT_OF_MEMORY);
      start.request.reset();
      ended(start.lane);
      continue;
    }
    CURL* handle = start.has_handles ? lane.handle : nullptr;
    try {
      lane.transfer =
          std::make_unique<Transfer>(start.request, handle, abort_, turn_cut_, &spares_);
    } catch (const std::bad_alloc&) {
      fail_unstarted(*start.request, CURLE_OUT_OF_MEMORY);
      start.request.reset();
      ended(start.lane);
      continue;
    }
    start.request.reset();
    if (lane.transfer->begin(lookups_stuck(), start.alone) &&
        curl_multi_add_handle(multi_, handle) != CURLM_OK)
      lane.transfer->end_early(CURLE_OUT_OF_MEMORY);
    if (lane.transfer->ended()) ended(start.lane);
  }
  starting_count_ = 0;
}

// libcurl ends a hop whose time-out falls due during its lookup inside
// curl_multi_perform, and waits there for the lookup thread where that
// cannot be left alone (see remove_or_leave): all the lanes and the host's
// handle changes with it. The worker ends such a hop first, right before.
void Worker::end_late_lookups() {
  if (lookup_threads_may_outlive_transfers()) return;
  const Clock::time_point now = Clock::now();
  for (size_t i = 0; i < kLanes; ++i) {
    Transfer* transfer = lanes_[i].transfer.get();
    if (transfer != nullptr && transfer->lookup_times_out(now))
      end_transfer(i, CURLE_OPERATION_TIMEDOUT, EndedBy::LookupTimedOut);
  }
}

// Before each perform: the bounds of the turn, and which transfers paused
// for the last ones go on now. Those that did not pause run as they
// like: a request that has just started, one waiting for its response.
void Worker::begin_turns() {
  const Clock::time_point now = Clock::now();
  // The lanes with a transfer, from where the round goes on.
  std::array<size_t, kLanes> order;
  size_t count = 0, others = 0, urgent = 0;
  for (size_t i = 0; i < kLanes; ++i) {
    const size_t index = (next_turn_ + i) % kLanes;
    const Transfer* transfer = lanes_[index].transfer.get();
    if (transfer == nullptr) continue;
    order[count++] = index;
    if (!transfer->paused()) ++others;
    if (transfer->urgent(now)) ++urgent;
  }
  // Urgent transfers beside bulk ones: the bulk waits (kHoldBulkAtMost).
  if (urgent == 0 || urgent == count) {
    holding_bulk_ = false;
  } else if (!holding_bulk_ || now - held_since_ >= kHoldBulkAtMost + kReleaseBulkFor) {
    holding_bulk_ = true;
    held_since_ = now;
  }
  const bool release = holding_bulk_ && now - held_since_ >= kHoldBulkAtMost;
  hold_now_ = holding_bulk_ && !release;
  // Bulk transfers alone together take long turns, which is no time to
  // hold ends back.
  const bool bulk_alone = count > 1 && urgent == 0 && others == 0;
  if (bulk_alone) completions_.tell_held_ends();
  const size_t bound = count == 1   ? kTurnBytesAlone
                       : bulk_alone ? kTurnBytesBulk
                                    : kTurnBytesBeside;
  size_t going_on = 0;
  for (size_t k = 0; k < count; ++k) {
    Transfer& transfer = *lanes_[order[k]].transfer;
    // An urgent one is not held to a download's turn either.
    const bool first = hold_now_ && transfer.urgent(now);
    bool go = true;
    if (transfer.paused_for_turn()) {
      go = hold_now_ ? first : going_on < kPausedGoingOnBesideOthers;
      if (go && !first) {
        ++going_on;
        next_turn_ = (order[k] + 1) % kLanes;
      }
    }
    const CURLcode refused = transfer.begin_turn(first ? kTurnBytesAlone : bound, go);
    if (refused != CURLE_OK) end_on_refused_resume(order[k], refused);
  }
}

void Worker::perform() {
  begin_turns();
  int running = 0;
  if (curl_multi_perform(multi_, &running) != CURLM_OK) {
    for (size_t i = 0; i < kLanes; ++i) {
      if (lanes_[i].transfer) end_transfer(i, CURLE_OUT_OF_MEMORY, EndedBy::OutOfMemory);
    }
    return;
  }
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    // The message goes with the handle's removal.
    CURL* const handle = message->easy_handle;
    const CURLcode result = message->data.result;
    void* owner = nullptr;
    curl_easy_getinfo(handle, CURLINFO_PRIVATE, &owner);
    if (owner == nullptr) {  // left stuck in its lookup, which has ended now
      clean_up_stuck_handle(multi_, handle);
      auto* end = stuck_.handles.begin() + stuck_.count;
      std::remove(stuck_.handles.begin(), end, handle);
      --stuck_.count;
      continue;
    }
    auto& transfer = *static_cast<Transfer*>(owner);
    const size_t lane = static_cast<size_t>(transfer.request().options.lane);
    const bool follows = transfer.hop_ended(result);
    curl_multi_remove_handle(multi_, handle);
    if (follows && transfer.start_next_hop(lookups_stuck()) &&
        curl_multi_add_handle(multi_, handle) != CURLM_OK)
      transfer.end_early(CURLE_OUT_OF_MEMORY);
    if (transfer.ended()) ended(lane);
  }
}

void Worker::resume_taken() {
  const Clock::time_point now = Clock::now();
  for (size_t i = 0; i < kLanes; ++i) {
    Transfer* transfer = lanes_[i].transfer.get();
    if (transfer == nullptr) continue;
    const CURLcode refused = transfer->resume_if_taken(hold_now_ && !transfer->urgent(now));
    if (refused != CURLE_OK) end_on_refused_resume(i, refused);
  }
}

// libcurl hands what it held for a paused transfer to the write callback
// inside the resume, and drops the rest when the callback refuses a piece
// (the cap, memory): the transfer must end then, with the callback's reason.
void Worker::end_on_refused_resume(size_t lane, CURLcode refused) {
  remove_or_leave(lane);
  lanes_[lane].transfer->end_on_resume(refused);
  ended(lane);
}

void Worker::stop_or_stall() {
  const Clock::time_point now = Clock::now();
  for (size_t i = 0; i < kLanes; ++i) {
    Transfer* transfer = lanes_[i].transfer.get();
    if (transfer == nullptr) continue;
    if (transfer->stop_requested())
      end_transfer(i, CURLE_ABORTED_BY_CALLBACK, EndedBy::Libcurl);
    else if (transfer->paused_past_deadline(now))
      end_transfer(i, CURLE_OPERATION_TIMEDOUT, EndedBy::Deadline);
    else if (transfer->stalled(now))
      end_transfer(i, CURLE_OPERATION_TIMEDOUT, EndedBy::Stall);
  }
}

void Worker::wait_for_sockets() {
  // One paused for its turn has bytes waiting already, unless it is held
  // back for an urgent one (then it waits for that one's socket, or for
  // its release); where every one waits for the host, wait_for_host may
  // wait instead.
  const Clock::time_point now = Clock::now();
  Clock::time_point until = now + kLongestPoll;
  if (hold_now_) until = held_since_ + kHoldBulkAtMost;
  bool only_for_host = kWorkerIdleLimit.count() > 0 && stuck_.count == 0;
  for (const Lane& lane : lanes_) {
    const Transfer* transfer = lane.transfer.get();
    if (transfer == nullptr) continue;
    const bool urgent = transfer->urgent(now);
    if (transfer->paused_for_turn() && (!hold_now_ || urgent)) return;
    if (!transfer->waits_for_host()) only_for_host = false;
    until = std::min(until, transfer->stall_deadline());
    if (hold_now_ && urgent) until = std::min(until, transfer->urgent_until());
  }
  if (only_for_host) return;
  const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(until - now);
  int ready = 0;
  if (completions_.ends_held()) {
    // A look first: the held ends are told before a wait, or once due.
    curl_multi_poll(multi_, nullptr, 0, 0, &ready);
    if (ready > 0) {
      completions_.tell_held_ends_if_due();
      attribute_readiness();
      return;
    }
    completions_.tell_held_ends();
  }
  curl_multi_poll(multi_, nullptr, 0,
                  static_cast<int>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 1)),
                  &ready);
  if (ready > 0) attribute_readiness();
}

// A socket that became ready had bytes for libcurl, or took some: that also
// counts, for the stall rule, the bytes no callback sees (TLS records, chunk
// sizes). libcurl does not tell which transfer's socket it was, so that
// counts only while one transfer runs; beside others, a transfer's own
// callbacks tell its bytes (header lines, body, upload).
void Worker::attribute_readiness() {
  Transfer* only = nullptr;
  for (Lane& lane : lanes_) {
    if (!lane.transfer) continue;
    if (only != nullptr) return;
    only = lane.transfer.get();
  }
  if (only != nullptr) only->saw_bytes();
}

size_t Worker::lookups_stuck() {
  const size_t left = lookups_left.load(std::memory_order_relaxed);
  return left < kMostStuckLookups ? 0 : left;
}

void Worker::end_transfer(size_t lane, CURLcode result, EndedBy why) {
  // Out of the multi handle first: nothing of libcurl's may touch the
  // record once its final status is stored.
  remove_or_leave(lane);
  lanes_[lane].transfer->end_early(result, why);
  ended(lane);
}

// Removing a handle from the multi handle during a name lookup waits for
// libcurl's lookup thread (multi_done joins it, unless CURLOPT_QUICK_EXIT is
// set), as long as the lookup's own time-out. Where that thread cannot be
// left alone, the handle is left in the multi handle, having forgotten its
// transfer, until its lookup ends (perform cleans it up then), and the lane
// goes on with a fresh handle. It keeps a reference to libcurl's global
// state, taken now, before a host can shut down: it may be cleaned up after
// that host's curl_global_cleanup.
void Worker::remove_or_leave(size_t index) {
  Lane& lane = lanes_[index];
  CURL* handle = lane.transfer->handle();
  if (!lookup_threads_may_outlive_transfers() && lookup_pending(handle) &&
      global_init_is_thread_safe() && stuck_.count < stuck_.handles.size()) {
    CURL* fresh = curl_easy_init();
    if (fresh != nullptr && curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK) {
      forget_transfer(handle);
      stuck_.handles[stuck_.count++] = handle;
      lookups_left.fetch_add(1, std::memory_order_relaxed);
      lane.replacement = fresh;
      return;
    }
    if (fresh != nullptr) curl_easy_cleanup(fresh);
  }
  curl_multi_remove_handle(multi_, handle);
}

void Worker::ended(size_t lane) {
  const Transfer* transfer = lanes_[lane].transfer.get();
  if (holding_bulk_ && transfer != nullptr && transfer->urgent(Clock::now())) urgent_ended_ = true;
  lanes_[lane].transfer.reset();
  ended_[ended_count_++] = lane;
}

bool Worker::any_in_multi() const {
  if (stuck_.count > 0) return true;
  for (const Lane& lane : lanes_) {
    if (lane.transfer) return true;
  }
  return false;
}

void Worker::settle() {
  for (size_t i = 0; i < ended_count_; ++i) {
    Lane& lane = lanes_[ended_[i]];
    if (lane.replacement != nullptr) lane.handle = std::exchange(lane.replacement, nullptr);
    lane.busy = false;
    --active_;
  }
  just_busy_ = ended_count_ > 0 && active_ == 0;
  ended_count_ = 0;
  if (active_ == 0 && handle_changes_ > 0) idle_.notify_all();
}

}  // namespace telvo
