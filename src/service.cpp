#include "service.h"

#include <cstdlib>
#include <limits>
#include <utility>

#include "platform.h"

namespace telvo {
namespace {

// Never destroyed. The unload empties it, except at a process exit that
// ended the worker first: destroying the service then would wait for the
// worker, so it is left to the OS.
union Immortal {
  constexpr Immortal() : instance() {}
  ~Immortal() {}
  std::atomic<std::shared_ptr<Telvo>> instance;
};
Immortal immortal;
std::atomic<std::shared_ptr<Telvo>>& the_instance = immortal.instance;
std::atomic<bool> unloading{false};
std::mutex creating;  // first use and retries after a failed construction

// Holds the service from load to unload, so the worker exists before the
// host's first call and is gone before the library's code is unmapped.
struct LoadTimeService {
  LoadTimeService() {
    try {
      Telvo::get_instance();
    } catch (...) {
      // Throwing here would abort the host; the next call tries again.
    }
  }
  ~LoadTimeService() {
    if (threads_ended_by_process_exit()) return;
    unloading.store(true);
    std::shared_ptr<Telvo> last = the_instance.exchange(nullptr);
    // A host thread still inside a call may hold the service a moment
    // longer, but the worker must leave now.
    if (last) last->stop();
  }
};
LoadTimeService load_time_service;

void stop_at_exit() {
  if (threads_ended_by_process_exit()) return;
  if (std::shared_ptr<Telvo> service = the_instance.load()) service->stop();
}

}  // namespace

std::shared_ptr<Telvo> Telvo::get_instance() {
  if (std::shared_ptr<Telvo> service = the_instance.load()) return service;
  std::lock_guard<std::mutex> lock(creating);
  if (unloading.load()) return nullptr;
  std::shared_ptr<Telvo> service = the_instance.load();
  if (!service) {
    service = std::make_shared<Telvo>();
    the_instance.store(service);
  }
  return service;
}

void Telvo::stop_before_later_exit_handlers() {
  static std::atomic<bool> registered{false};
  if (!registered.exchange(true)) std::atexit(stop_at_exit);
}

Telvo::Telvo(int32_t last_rid) : last_rid_(last_rid) {
  std::lock_guard<std::mutex> lock(queue_lock_);
  start_worker();
}

Telvo::~Telvo() { stop(); }

int32_t Telvo::submit(std::string_view method, std::string_view url, std::string_view header_text,
                      std::string_view body, const RequestOptions& options) {
  std::shared_ptr<Request> request = build_request(method, url, header_text, body, options);
  int32_t rid;
  {
    std::lock_guard<std::mutex> registry(registry_lock_);
    if (last_rid_ == std::numeric_limits<int32_t>::max()) return 0;
    rid = last_rid_ + 1;
    request->rid = rid;
    auto entry = requests_.emplace(rid, request).first;
    try {
      std::lock_guard<std::mutex> queue(queue_lock_);
      if (running_ && !worker_present_) start_worker();
      queue_.push(std::move(request));
    } catch (...) {
      requests_.erase(entry);
      throw;
    }
    last_rid_ = rid;
  }
  wakeup_.notify_one();
  return rid;
}

std::shared_ptr<const Request> Telvo::find(int32_t rid) const {
  std::lock_guard<std::mutex> registry(registry_lock_);
  auto entry = requests_.find(rid);
  if (entry == requests_.end()) return nullptr;
  return entry->second;
}

RequestStatus Telvo::status_of(int32_t rid) const {
  std::lock_guard<std::mutex> registry(registry_lock_);
  auto entry = requests_.find(rid);
  if (entry == requests_.end()) return RequestStatus::Failed;
  return entry->second->load_status();
}

int64_t Telvo::queued_ahead_of(const Request& request) {
  std::lock_guard<std::mutex> lock(queue_lock_);
  if (request.load_status() != RequestStatus::Queued) return -1;
  // The worker marks a record Running as it takes it off the queue, so a
  // Queued one is in the queue.
  return static_cast<int64_t>(queue_.ahead_of(request.rid));
}

void Telvo::remove(int32_t rid) {
  std::shared_ptr<Request> removed;
  {
    std::lock_guard<std::mutex> registry(registry_lock_);
    auto entry = requests_.find(rid);
    if (entry == requests_.end()) return;
    removed = std::move(entry->second);
    requests_.erase(entry);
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

void Telvo::replace_handle(CURL* fresh) {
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

void Telvo::stop() {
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
}

void Telvo::wake_transfer() {
  if (transferring_ && multi_ != nullptr) curl_multi_wakeup(multi_);
}

void Telvo::start_worker() {
  workers_.start([](void* self) { static_cast<Telvo*>(self)->worker_main(); }, this);
  worker_present_ = true;
}

bool Telvo::wait_for_work(std::unique_lock<std::mutex>& lock) {
  const auto ready = [this] { return !running_ || (!queue_.empty() && handle_changes_ == 0); };
  if (kWorkerIdleLimit.count() == 0) {
    wakeup_.wait(lock, ready);
    return true;
  }
  while (!wakeup_.wait_for(lock, kWorkerIdleLimit, ready)) {
    if (queue_.empty()) return false;
  }
  return true;
}

void Telvo::worker_main() {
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
    CURL* handle = handle_;
    CURLM* multi = multi_;
    transferring_ = true;
    lock.unlock();

    const LeftInLookup left = perform(*next, handle, multi, abort_);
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
  }
}

}  // namespace telvo
