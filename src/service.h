// The one service object: the request registry, and the worker that
// performs the requests.
#pragma once

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "completions.h"
#include "platform.h"
#include "request.h"
#include "spare_blocks.h"
#include "status_table.h"
#include "worker.h"

namespace telvo {

class Service {
 public:
  // Starts the worker. The first rid handed out is last_rid + 1 (tests
  // start near the end). Throws std::bad_alloc or std::system_error.
  explicit Service(int32_t last_rid = 0);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The service of this load of the library, made on first use; null once
  // the library has begun to unload. Throws what the constructor throws.
  // For calls that may wait long; brief ones hold it by a ServiceCall.
  static std::shared_ptr<Service> get_instance();

  // Queues a new request; returns its rid, or 0 when the rids are used up.
  // Throws std::bad_alloc with nothing added.
  int32_t submit(std::string_view method, std::string_view url, std::string_view header_text,
                 std::string_view body, const RequestOptions& options = {});
  // The caller holds the service for as long as it holds the record: a
  // record gives its body block back to the service as it goes.
  std::shared_ptr<const Request> find(int32_t rid) const;
  // Calls `look` with the rid's registered record (null when there is
  // none) and returns what it returns, with the rid's shard locked: the
  // record stays registered throughout, and `look` takes a reference only
  // if it copies the pointer. Host threads that read one record flat out
  // then write only the lock, not the lock and the record's reference
  // count, which slowed the worker down beside them. `look` must be brief
  // (the rid's submits and deletes wait for it), must not throw and must
  // not call the service.
  template <typename Look>
  auto look_up(int32_t rid, Look&& look) const {
    const RegistryShard& shard = shard_of(rid);
    std::lock_guard<BriefLock> registry(shard.lock);
    auto entry = shard.requests.find(rid);
    return look(entry != shard.requests.end() ? &entry->second : nullptr);
  }
  // The record's status, or Failed when no record has the rid.
  RequestStatus status_of(int32_t rid) const;
  // How many requests are queued ahead of `request` in its lane, while it
  // is queued; -1 once the worker has taken it.
  int64_t queued_ahead_of(const Request& request) { return worker_.queued_ahead_of(request); }
  // Copies up to `size` untaken body bytes of the rid's request to
  // `buffer` and drops them; their count, or -1 when no request has the
  // rid. A transfer paused for its window goes on once enough are taken.
  int64_t take(int32_t rid, char* buffer, uint64_t size);
  // Forgets the rid at once. The record is freed when its last user lets
  // go; a queued one is never performed and a running one is aborted.
  void remove(int32_t rid);

  // Waits until one of the rids' requests has ended or holds `bytes`
  // untaken body bytes (0: ends only), one has no request, a shutdown or
  // the unload, or the time runs out (Completions::wait); count 0 waits for
  // ended rids to report. Throws std::bad_alloc or std::system_error.
  WaitAnswer wait(const int32_t* rids, size_t count, uint64_t bytes, int32_t timeout_ms);
  // The ended rids not reported yet (Completions::take), and the OS object
  // raised while there are some (Completions::handle).
  size_t take_completions(int32_t* rids, size_t capacity) {
    return completions_.take(rids, capacity);
  }
  int64_t completion_handle() { return completions_.handle(); }
  // telvo_shutdown: the waits under way answer Shutdown.
  void shut_down_waits() { completions_.shut_down(); }

  // The bytes of deleted bodies kept for the next ones.
  size_t spare_bytes() const { return spares_.bytes(); }
  // Whether large blocks of deleted bodies wait for the worker to free them.
  bool blocks_to_free() const { return spares_.has_retired(); }

  // What the service holds now, for a soak run that watches a host's
  // memory over hours: records registered, and the worker's (Worker::holdings).
  struct Holdings {
    size_t records = 0;
    Worker::Holdings worker;
  };
  Holdings holdings();

  // Stores `fresh` as lane 0's transfer handle and cleans up the one it
  // replaces; null cleans up every lane's (Worker::replace_handle). False
  // when no handle could be kept.
  bool replace_handle(CURL* fresh) { return worker_.replace_handle(fresh); }

  // libcurl's global set-up registers exit handlers of its TLS library;
  // called right after it, this makes the worker stop before those run.
  static void stop_before_later_exit_handlers();

  // Ends the worker for good (running transfers are aborted, queued
  // requests are never performed) and cleans up the handles; every wait,
  // under way or later, answers Shutdown. Idempotent.
  void stop() {
    completions_.close();
    worker_.stop();
  }

  // Run around every fork of the host (registered at load). Before it the
  // service's locks are taken in the order the other paths take them in
  // (creating, submit_lock_, every shard's, the worker's, then that of the
  // completions), so that the child copies no state half-changed; the
  // parent then releases them. The child abandons the service it copied: none of its threads came
  // along and its handles' sockets are the parent's, so it is never locked, stopped, cleaned up or
  // destroyed there. The child's first call makes a service of its own that takes over the rids and
  // the requests (take_over). The worker's stop lock is not taken: it guards nothing the child
  // reads, and a stop holds it while it joins the worker.
  static void prepare_fork() noexcept;
  static void after_fork_in_parent() noexcept;
  static void after_fork_in_child() noexcept;

 private:
  // In a child of a fork: a service with a worker of its own, the rids
  // going on after `left`'s, its finished requests, those still pending
  // at the fork failed with code 43 (they are never performed), and a
  // fresh handle where `left` had one. Changes `left` only once nothing
  // can throw any more.
  static std::shared_ptr<Service> take_over(Service& left);

  // Before shards_, so that it outlives every record: they give their
  // body blocks back to it. Kept open while the worker is busy and for
  // kKeepSpareBlocks after, closed by the worker.
  SpareBlocks spares_;

  // Before shards_, like spares_: the records publish their statuses there.
  StatusTable statuses_;

  // Before shards_, like spares_: the records tell it their ends. Its lock
  // is taken after the worker's when both are needed.
  Completions completions_;

  // Before shards_ too: its queues hold records, which need spares_ and
  // statuses_. Its lock is taken after submit_lock_ and a shard's lock
  // when all are needed.
  Worker worker_{spares_, completions_};

  // The registry, in shards by rid: host threads that poll a few requests
  // flat out then hold up the host's calls on all the others only where
  // they share a shard. Never locked by the worker, so pollers cannot hold
  // it up either. Each shard on cache lines of its own.
  struct alignas(64) RegistryShard {
    mutable BriefLock lock;
    std::unordered_map<int32_t, std::shared_ptr<Request>> requests;
  };
  // A fork holds every shard's lock at once, which a thread checker tracks
  // only up to 64 locks held by one thread.
  static constexpr size_t kRegistryShards = 32;
  RegistryShard& shard_of(int32_t rid) {
    return shards_[static_cast<uint32_t>(rid) % kRegistryShards];
  }
  const RegistryShard& shard_of(int32_t rid) const {
    return shards_[static_cast<uint32_t>(rid) % kRegistryShards];
  }
  std::array<RegistryShard, kRegistryShards> shards_;

  // Guards last_rid_. A submit holds it throughout, and its rid's shard
  // lock while it queues the record, so that the queue keeps rid order and
  // no rid is ever seen before its record is queued.
  BriefLock submit_lock_;
  int32_t last_rid_ = 0;

  // Set in a child of a fork on the service it left behind: the one an
  // earlier fork left behind, so that all of them stay held (none may ever
  // be destroyed) and reachable for leak checkers.
  std::shared_ptr<Service> abandoned_before_;
};

// A host's call that may wait long (telvo_wait), counted from its first
// instruction to its last, so that an unload, which wakes it, lets it
// leave the library's code before it returns.
class LongCall {
 public:
  LongCall() noexcept;
  ~LongCall();
  LongCall(const LongCall&) = delete;
  LongCall& operator=(const LongCall&) = delete;
};

// A call's hold on the service of this load of the library, for the
// host's brief calls. Host threads that call flat out would make one
// reference count bounce between their cores, and every other call wait
// for it; a hold instead counts the call in one of several slots by
// thread, which an unload checks before it frees the service. Throws
// what Service::get_instance throws.
class ServiceCall {
 public:
  ServiceCall();
  ~ServiceCall();
  ServiceCall(const ServiceCall&) = delete;
  ServiceCall& operator=(const ServiceCall&) = delete;

  // False: the library unloads.
  explicit operator bool() const { return service_ != nullptr; }
  Service& operator*() const { return *service_; }
  Service* operator->() const { return service_; }

 private:
  std::atomic<uint32_t>* slot_ = nullptr;  // while the call is counted there
  Service* service_ = nullptr;
  // Held instead where the service has yet to be made (first use, or the
  // first call in a child of a fork).
  std::shared_ptr<Service> owned_;
};

}  // namespace telvo
