#include "service.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <new>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform.h"

namespace telvo {
namespace {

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

// The LongCalls under way. An unload waits for them after it has woken
// them; reset in a child of a fork, where the threads of those did not
// come along.
std::atomic<uint32_t> long_calls{0};

// Each long call has been woken and only has to return: a thread the OS
// does not run for this long is left to its fate.
constexpr auto kLongCallsLeave = std::chrono::seconds(5);

void wait_for_long_calls() {
  const auto until = std::chrono::steady_clock::now() + kLongCallsLeave;
  while (long_calls.load() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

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
    release_worker_locale();
    {
      std::lock_guard<std::mutex> lock(creating);
      unloaded.value = std::move(last);
    }
    release_unloaded();
    // The stop woke every wait; each may be the one to free the service.
    wait_for_long_calls();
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
  failed->options = pending.options;  // constant since before it was shared: its lane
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

LongCall::LongCall() noexcept { long_calls.fetch_add(1); }

LongCall::~LongCall() { long_calls.fetch_sub(1); }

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
    service->worker_.lock_for_fork().lock();
    service->completions_.lock_for_fork().lock();
  }
  forking.value = std::move(service);
}

void Service::after_fork_in_parent() noexcept {
  std::shared_ptr<Service> service = std::move(forking.value);
  if (service) {
    service->completions_.lock_for_fork().unlock();
    service->worker_.lock_for_fork().unlock();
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
  long_calls.store(0);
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
  {
    // Those failed here end at the fork, side by side: in rid order.
    std::unordered_set<int32_t> kept;
    std::vector<int32_t> failed_here;
    for (const RegistryShard& shard : left.shards_) {
      for (const auto& entry : shard.requests) {
        if (entry.second->finished())
          kept.insert(entry.first);
        else
          failed_here.push_back(entry.first);
      }
    }
    std::sort(failed_here.begin(), failed_here.end());
    service->completions_.take_over(left.completions_, kept, failed_here);
  }
  for (RegistryShard& shard : service->shards_) {
    for (auto& entry : shard.requests) {
      std::shared_ptr<Request>& record = entry.second;
      if (record->finished()) {
        // Its block and its status go to this service; left's are never
        // touched here. A fork between the worker's two stores of a final
        // status (the cell, then the record) left the record's own one
        // behind, which it would read once the cell serves another rid:
        // the cell's, whose results were stored before it.
        record->status.store(record->load_status(), std::memory_order_release);
        if (record->spare_blocks != nullptr) record->spare_blocks = &service->spares_;
      } else {
        record = failed_at_fork(*record);
      }
      record->status_cell = service->statuses_.claim(entry.first, record->load_status());
      service->completions_.claim(*record);
    }
  }
  // Connections of its own: the parent's sockets are never used here.
  if (left.worker_.held_handle_at_fork()) service->replace_handle(curl_easy_init());
  // The replaced records stay with the service left behind.
  for (RegistryShard& shard : left.shards_)
    std::erase_if(shard.requests, [](const auto& entry) { return entry.second->finished(); });
  return service;
}

void Service::stop_before_later_exit_handlers() {
  static std::atomic<bool> registered{false};
  if (!registered.exchange(true)) std::atexit(stop_at_exit);
}

Service::Service(int32_t last_rid) : last_rid_(last_rid) { worker_.start(); }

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
    request->completions = &completions_;
    try {
      worker_.push(std::move(request));
    } catch (...) {
      statuses_.release(rid);
      shard.requests.erase(entry);
      throw;
    }
    last_rid_ = rid;
  }
  return rid;
}

Service::Holdings Service::holdings() {
  Holdings held;
  for (const RegistryShard& shard : shards_) {
    std::lock_guard<BriefLock> registry(shard.lock);
    held.records += shard.requests.size();
  }
  held.worker = worker_.holdings();
  return held;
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

int64_t Service::take(int32_t rid, char* buffer, uint64_t size) {
  // A reference, not the shard's lock, for the copy: it may be long.
  const std::shared_ptr<Request> record =
      look_up(rid, [](const std::shared_ptr<Request>* found) -> std::shared_ptr<Request> {
        return found != nullptr ? *found : nullptr;
      });
  if (!record) return -1;
  const uint64_t count = record->take(buffer, size);
  if (count != 0 && record->waits_for_take.load(std::memory_order_seq_cst)) worker_.wake_paused();
  return static_cast<int64_t>(count);
}

WaitAnswer Service::wait(const int32_t* rids, size_t count, uint64_t bytes, int32_t timeout_ms) {
  // References, not the shards' locks, for the wait: a delete must find
  // the record gone from the registry, and wake the wait through it.
  std::vector<std::shared_ptr<Request>> records(count);
  for (size_t i = 0; i < count; ++i) {
    records[i] =
        look_up(rids[i], [](const std::shared_ptr<Request>* found) -> std::shared_ptr<Request> {
          return found != nullptr ? *found : nullptr;
        });
  }
  return completions_.wait(rids, records.data(), count, bytes, timeout_ms);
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
  completions_.deleted(*removed);
  // A finished request is no transfer's: deleting it must not wake the one
  // that runs, nor meet the worker on its lock just as that one ends.
  if (!removed->finished()) worker_.withdraw(*removed);
  // Freed here, outside the locks, unless the worker or a reader holds it;
  // a large body block goes to the worker (SpareBlocks).
}

}  // namespace telvo
