#include "service.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <new>
#include <utility>

#include "platform.h"

namespace telvo {
namespace {

// How long the worker watches for the next request after a transfer before
// it sleeps. A host that submits the next request as soon as it has the
// last answer does so within a few microseconds; finding it without a
// sleep saves the host's submit the wake-up of the worker and the worker
// the time it takes to be scheduled again (each several microseconds).
// Costs a host that submits more rarely at most this much CPU per request,
// and nothing while idle.
constexpr std::chrono::microseconds kLingerForWork{20};

// How long an idle worker keeps the body blocks of deleted requests for
// the next ones: long enough for a host that deletes a batch of results
// and then submits the next batch, short enough that memory the host gave
// back is soon the OS's again.
constexpr std::chrono::seconds kKeepSpareBlocks{1};

// Never destroyed, and constant-initialised: a fork or an exit may come at
// any time.
template <typename T>
union Immortal {
  constexpr Immortal() : value() {}
  ~Immortal() {}
  T value;
};

// The unload empties it, except at a process exit that ended the worker
// first: destroying the service then would wait for the worker, so it is
// left to the OS. A child of a fork gets a new one (after_fork_in_child).
Immortal<std::atomic<std::shared_ptr<Service>>> immortal;
std::atomic<std::shared_ptr<Service>>& the_instance = immortal.value;
std::atomic<bool> unloading{false};
std::mutex creating;  // first use and retries after a failed construction

// The calls that hold the service by a ServiceCall, counted in slots by
// thread, each slot on a cache line of its own. Reset in a child of a fork,
// where the calls of the threads that did not come along never end.
constexpr size_t kCallSlots = 64;
struct alignas(64) CallSlot {
  std::atomic<uint32_t> calls{0};
};
Immortal<std::array<CallSlot, kCallSlots>> call_slots;
// the_instance's service, for the ServiceCalls: they only read it.
alignas(64) std::atomic<Service*> current_service{nullptr};
// Guarded by creating. The service an unload let go of, until the calls
// counted in the slots have ended.
Immortal<std::shared_ptr<Service>> unloaded;

std::atomic<uint32_t>& call_slot_of_this_thread() {
  // Fibonacci hashing: thread numbers (addresses, or small multiples of
  // four) are alike in many bits; the product's top bits mix them all.
  const uint64_t hash = current_thread_number() * UINT64_C(0x9E3779B97F4A7C15);
  return call_slots.value[hash >> 58].calls;
}
static_assert(kCallSlots == 64, "the hash above takes 6 bits");

// Frees the service an unload let go of once no ServiceCall holds it.
void release_unloaded() noexcept {
  try {
    std::shared_ptr<Service> last;
    {
      std::lock_guard<std::mutex> lock(creating);
      for (const CallSlot& slot : call_slots.value) {
        if (slot.calls.load() != 0) return;
      }
      last = std::move(unloaded.value);
    }
    // Destroyed here, unless a call made by get_instance holds it still.
  } catch (...) {
    // The service is then never freed, which is safe.
  }
}

// All three guarded by creating. The service whose locks prepare_fork
// holds until the fork is over; the newest service a fork left behind in
// this process (each holds the one before); whether the next service made
// takes that one over.
Immortal<std::shared_ptr<Service>> forking;
Immortal<std::shared_ptr<Service>> abandoned;
bool inherited_unclaimed = false;

// Holds the service from load to unload, so the worker exists before the
// host's first call and is gone before the library's code is unmapped.
struct LoadTimeService {
  LoadTimeService() {
    // Before the service exists, so that no fork finds it unguarded.
    call_around_fork(Service::prepare_fork, Service::after_fork_in_parent,
                     Service::after_fork_in_child);
    try {
      Service::get_instance();
    } catch (...) {
      // Throwing here would abort the host; the next call tries again.
    }
  }
  ~LoadTimeService() {
    if (threads_ended_by_process_exit()) return;
    unloading.store(true);
    current_service.store(nullptr);
    std::shared_ptr<Service> last = the_instance.exchange(nullptr);
    // A host thread still inside a call may hold the service a moment
    // longer, but the worker must leave now.
    if (last) last->stop();
    {
      std::lock_guard<std::mutex> lock(creating);
      unloaded.value = std::move(last);
    }
    release_unloaded();
  }
};
LoadTimeService load_time_service;

void stop_at_exit() {
  if (threads_ended_by_process_exit()) return;
  if (std::shared_ptr<Service> service = the_instance.load()) service->stop();
}

// A transfer running at a fork may have left its record half-written, so
// the child gets a fresh one, failed: it is never performed there.
std::shared_ptr<Request> failed_at_fork(const Request& pending) {
  auto failed = std::make_shared<Request>();
  failed->rid = pending.rid;
  failed->response_code = CURLE_BAD_FUNCTION_ARGUMENT;
  // Its figures end here: it waited from its submission (constant since
  // before the record was shared) to the fork, and had no transfer.
  failed->submitted = pending.submitted;
  failed->progress.queued.fix(microseconds_since(failed->submitted));
  failed->progress.transferred.fix(0);
  failed->store_status(RequestStatus::Failed);
  return failed;
}

}  // namespace

std::shared_ptr<Service> Service::get_instance() {
  if (std::shared_ptr<Service> service = the_instance.load()) return service;
  std::lock_guard<std::mutex> lock(creating);
  if (unloading.load()) return nullptr;
  std::shared_ptr<Service> service = the_instance.load();
  if (!service) {
    service = inherited_unclaimed ? take_over(*abandoned.value) : std::make_shared<Service>();
    inherited_unclaimed = false;
    the_instance.store(service);
    current_service.store(service.get());
  }
  return service;
}

ServiceCall::ServiceCall() {
  std::atomic<uint32_t>& slot = call_slot_of_this_thread();
  // Counted before the service is read: an unload clears current_service
  // before it looks at the slots, so it either sees this call or this call
  // sees no service.
  slot.fetch_add(1);
  service_ = current_service.load();
  if (service_ != nullptr) {
    slot_ = &slot;
    return;
  }
  slot.fetch_sub(1);
  owned_ = Service::get_instance();
  service_ = owned_.get();
}

ServiceCall::~ServiceCall() {
  if (slot_ == nullptr) return;
  slot_->fetch_sub(1);
  // After the count: an unload sets unloading before it looks at the
  // slots, so one of the two frees the service.
  if (unloading.load()) release_unloaded();
}

void Service::prepare_fork() noexcept {
  creating.lock();
  std::shared_ptr<Service> service = the_instance.load();
  if (service) {
    service->submit_lock_.lock();
    for (RegistryShard& shard : service->shards_) shard.lock.lock();
    service->queue_lock_.lock();
  }
  forking.value = std::move(service);
}

void Service::after_fork_in_parent() noexcept {
  std::shared_ptr<Service> service = std::move(forking.value);
  if (service) {
    service->queue_lock_.unlock();
    for (RegistryShard& shard : service->shards_) shard.lock.unlock();
    service->submit_lock_.unlock();
  }
  creating.unlock();
}

void Service::after_fork_in_child() noexcept {
  // Only this thread came along. One that did not may have been inside
  // the_instance, which libstdc++ locks with a bit of its own word, so the
  // child starts with a new one. The reference that the old one holds is
  // never released.
  new (&immortal.value) std::atomic<std::shared_ptr<Service>>();
  current_service.store(nullptr);
  for (CallSlot& slot : call_slots.value) slot.calls.store(0);
  if (forking.value) {
    forking.value->abandoned_before_ = std::move(abandoned.value);
    abandoned.value = std::move(forking.value);
    inherited_unclaimed = true;
  }
  creating.unlock();
}

std::shared_ptr<Service> Service::take_over(Service& left) {
  // prepare_fork held left's locks at the fork, so its registry and its
  // handle are as they were between two calls; no thread here touches them.
  auto service = std::make_shared<Service>(left.last_rid_);
  for (size_t i = 0; i < kRegistryShards; ++i)
    service->shards_[i].requests = left.shards_[i].requests;
  for (RegistryShard& shard : service->shards_) {
    for (auto& entry : shard.requests) {
      std::shared_ptr<Request>& record = entry.second;
      if (record->finished()) {
        // Its block and its status go to this service; left's are never
        // touched here.
        if (record->spare_blocks != nullptr) record->spare_blocks = &service->spares_;
      } else {
        record = failed_at_fork(*record);
      }
      record->status_cell = service->statuses_.claim(entry.first, record->load_status());
    }
  }
  // Connections of its own: the parent's sockets are never used here.
  if (left.handle_ != nullptr) service->replace_handle(curl_easy_init());
  // The replaced records stay with the service left behind.
  for (RegistryShard& shard : left.shards_)
    std::erase_if(shard.requests, [](const auto& entry) { return entry.second->finished(); });
  return service;
}

void Service::stop_before_later_exit_handlers() {
  static std::atomic<bool> registered{false};
  if (!registered.exchange(true)) std::atexit(stop_at_exit);
}

Service::Service(int32_t last_rid) : last_rid_(last_rid) {
  std::lock_guard<std::mutex> lock(queue_lock_);
  start_worker();
}

Service::~Service() { stop(); }

int32_t Service::submit(std::string_view method, std::string_view url, std::string_view header_text,
                        std::string_view body, const RequestOptions& options) {
  std::shared_ptr<Request> request = build_request(method, url, header_text, body, options);
  int32_t rid;
  {
    std::lock_guard<BriefLock> serial(submit_lock_);
    if (last_rid_ == std::numeric_limits<int32_t>::max()) return 0;
    rid = last_rid_ + 1;
    request->rid = rid;
    RegistryShard& shard = shard_of(rid);
    std::lock_guard<BriefLock> registry(shard.lock);
    auto entry = shard.requests.emplace(rid, request).first;
    request->status_cell = statuses_.claim(rid, RequestStatus::Queued);
    try {
      std::lock_guard<std::mutex> queue(queue_lock_);
      if (running_ && !worker_present_) start_worker();
      queue_.push(std::move(request));
      pushes_.fetch_add(1, std::memory_order_relaxed);
    } catch (...) {
      statuses_.release(rid);
      shard.requests.erase(entry);
      throw;
    }
    last_rid_ = rid;
  }
  wakeup_.notify_one();
  return rid;
}

std::shared_ptr<const Request> Service::find(int32_t rid) const {
  return look_up(rid, [](const std::shared_ptr<Request>* record) -> std::shared_ptr<const Request> {
    return record != nullptr ? *record : nullptr;
  });
}

RequestStatus Service::status_of(int32_t rid) const {
  RequestStatus status;
  if (statuses_.read(rid, &status)) return status;
  return look_up(rid, [](const std::shared_ptr<Request>* record) {
    return record != nullptr ? (*record)->load_status() : RequestStatus::Failed;
  });
}

int64_t Service::queued_ahead_of(const Request& request) {
  std::lock_guard<std::mutex> lock(queue_lock_);
  if (request.load_status() != RequestStatus::Queued) return -1;
  // The worker marks a record Running as it takes it off the queue, so a
  // Queued one is in the queue.
  return static_cast<int64_t>(queue_.ahead_of(request.rid));
}

void Service::remove(int32_t rid) {
  std::shared_ptr<Request> removed;
  {
    RegistryShard& shard = shard_of(rid);
    std::lock_guard<BriefLock> registry(shard.lock);
    auto entry = shard.requests.find(rid);
    if (entry == shard.requests.end()) return;
    removed = std::move(entry->second);
    shard.requests.erase(entry);
    statuses_.release(rid);
    removed->cancelled.store(true, std::memory_order_release);
  }
  // A finished request is no transfer's: deleting it must not wake the one
  // that runs, nor meet the worker on its lock just as that one ends.
  if (!removed->finished()) {
    std::lock_guard<std::mutex> lock(queue_lock_);
    // A queued one leaves the queue now, not when the worker reaches it: a
    // stalled transfer can hold the worker for minutes while the host goes
    // on submitting and deleting.
    queue_.remove(rid);
    wake_transfer();
  }
  // Freed here, outside the locks, unless the worker or a reader holds it.
}

void Service::replace_handle(CURL* fresh) {
  CURL* replaced;
  CURLM* retired = nullptr;
  {
    std::unique_lock<std::mutex> lock(queue_lock_);
    ++handle_changes_;
    if (transferring_ && abort_.load() == Abort::None) {
      abort_.store(Abort::HandleChange);
      wake_transfer();
    }
    idle_.wait(lock, [this] { return !transferring_; });
    replaced = std::exchange(handle_, fresh);
    if (fresh == nullptr)
      retired = std::exchange(multi_, nullptr);
    else if (multi_ == nullptr)
      multi_ = curl_multi_init();  // null: transfers then run without one
    --handle_changes_;
  }
  wakeup_.notify_one();
  if (replaced != nullptr) curl_easy_cleanup(replaced);
  if (retired != nullptr) curl_multi_cleanup(retired);
}

void Service::stop() {
  std::lock_guard<std::mutex> serial(stop_lock_);
  {
    std::lock_guard<std::mutex> lock(queue_lock_);
    running_ = false;
    abort_.store(Abort::Unload);
    wake_transfer();
  }
  wakeup_.notify_one();
  // The worker holds no reference to the service, so the last one is never
  // dropped on it; joining is what lets unload free the code.
  workers_.join();
  CURL* handle;
  CURLM* multi;
  {
    std::lock_guard<std::mutex> lock(queue_lock_);
    handle = std::exchange(handle_, nullptr);
    multi = std::exchange(multi_, nullptr);
  }
  if (handle != nullptr) curl_easy_cleanup(handle);
  if (multi != nullptr) curl_multi_cleanup(multi);
  spares_.close();
}

void Service::wake_transfer() {
  if (transferring_ && multi_ != nullptr) curl_multi_wakeup(multi_);
}

void Service::start_worker() {
  workers_.start([](void* self) { static_cast<Service*>(self)->worker_main(); }, this);
  worker_present_ = true;
}

bool Service::wait_for_work(std::unique_lock<std::mutex>& lock) {
  const auto ready = [this] { return !running_ || (!queue_.empty() && handle_changes_ == 0); };
  if (spares_.is_open()) {
    if (wakeup_.wait_for(lock, kKeepSpareBlocks, ready)) return true;
    lock.unlock();
    spares_.close();
    lock.lock();
  }
  if (kWorkerIdleLimit.count() == 0) {
    wakeup_.wait(lock, ready);
    return true;
  }
  while (!wakeup_.wait_for(lock, kWorkerIdleLimit, ready)) {
    if (queue_.empty()) return false;
  }
  return true;
}

void Service::linger_for_work(std::unique_lock<std::mutex>& lock) {
  if (!running_ || !queue_.empty() || handle_changes_ != 0) return;
  const uint64_t seen = pushes_.load(std::memory_order_relaxed);
  lock.unlock();
  // A stop sets abort_; a handle change finds the lock free and no transfer.
  const auto until = std::chrono::steady_clock::now() + kLingerForWork;
  while (pushes_.load(std::memory_order_relaxed) == seen &&
         abort_.load(std::memory_order_relaxed) == Abort::None &&
         std::chrono::steady_clock::now() < until) {
  }
  lock.lock();
}

void Service::worker_main() {
  std::unique_lock<std::mutex> lock(queue_lock_);
  for (;;) {
    if (!wait_for_work(lock)) {
      worker_present_ = false;  // the next submit starts another
      return;
    }
    if (!running_) return;
    std::shared_ptr<Request> next = queue_.pop();
    if (next->cancelled.load(std::memory_order_acquire)) continue;  // deleted while queued
    // Running from the moment it leaves the queue, under the queue lock, so
    // that the requests behind it never count it out of what is ahead.
    next->store_status(RequestStatus::Running);
    spares_.open();
    CURL* handle = handle_;
    CURLM* multi = multi_;
    transferring_ = true;
    lock.unlock();

    const LeftInLookup left = perform(*next, handle, multi, abort_, &spares_);
    next.reset();

    lock.lock();
    // Fresh ones when the old were left in a name lookup: a wake-up must
    // not reach them once they are another thread's.
    handle_ = handle;
    multi_ = multi;
    transferring_ = false;
    if (abort_.load() == Abort::HandleChange) abort_.store(Abort::None);
    if (handle_changes_ != 0) idle_.notify_all();
    if (left.handle != nullptr) {
      lock.unlock();
      finish_left_lookup(left);
      lock.lock();
    }
    linger_for_work(lock);
  }
}

}  // namespace telvo
