// What differs between operating systems: how the worker's threads start
// and end, and what the library may still do while it is being unloaded.
// The implementations are platform_posix.cpp and platform_windows.cpp.
#pragma once

#ifndef _WIN32
#include <pthread.h>
#endif

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace telvo {

// How long the worker waits for work before its thread leaves; the next
// submit starts another. Zero: it never leaves. On Windows a thread that
// runs keeps the library loaded, so an idle worker must go for a
// FreeLibrary to unload it.
#ifdef _WIN32
inline constexpr std::chrono::milliseconds kWorkerIdleLimit{500};
#else
inline constexpr std::chrono::milliseconds kWorkerIdleLimit{0};
#endif

// The threads that run the worker loop. Only one runs the loop at a time,
// but one that has just left it may still be on its way out when the next
// starts. Not thread-safe: the service calls it under its queue lock, or
// once nothing can start another thread.
class WorkerThreads {
 public:
  WorkerThreads() = default;
  ~WorkerThreads();  // lets go of whatever join() did not end
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Starts a thread running entry(context). Throws std::system_error or
  // std::bad_alloc, with no thread started.
  void start(void (*entry)(void*), void* context);

  // Waits until every thread started has ended. Lets go of the calling
  // thread instead when it is one of them, and of all of them when the OS
  // loader is unloading the library: a thread cannot end before the loader
  // lock is free, and threads still running the loop keep the library
  // loaded, so none is left by then.
  void join();

 private:
#ifdef _WIN32
  struct Thread {
    void* handle;
    unsigned long id;
  };
  std::vector<Thread> threads_;
#else
  std::thread thread_;
#endif
};

// A mutex for a lock held some dozens of nanoseconds at a time by threads
// that may call flat out: one that finds it held spins a moment before it
// sleeps, as the holder is about to let go. A plain mutex would put every
// such thread to sleep and wake it again through the kernel, millions of
// times a second, which costs the whole machine. Not recursive.
class BriefLock {
 public:
  BriefLock();
  ~BriefLock();
  BriefLock(const BriefLock&) = delete;
  BriefLock& operator=(const BriefLock&) = delete;
  void lock();
  void unlock();

 private:
#ifdef _WIN32
  void* srw_ = nullptr;  // an SRWLOCK, which spins before it waits
#else
  pthread_mutex_t mutex_;
#endif
};

// Frees what the worker threads share of the locale (POSIX: a UTF-8
// character type, for libcurl's conversion of international host names).
// Called by the unload once no worker runs, nor can start again.
void release_worker_locale();

// True once the process has begun to exit after the OS ended every thread
// but the one exiting, some perhaps inside a lock of the library or of the
// runtime. The unload must then neither wait nor lock: the OS frees it all.
bool threads_ended_by_process_exit();

// Has prepare run in the forking thread right before every fork() of the
// process, then parent in the parent or child in the child right after it,
// for as long as the library stays loaded. Windows has no fork: there it
// does nothing.
void call_around_fork(void (*prepare)(), void (*parent)(), void (*child)());

// True when a stopped transfer may leave libcurl's name-lookup thread to
// finish on its own, so that no stop waits for a lookup that never gets an
// answer. That thread runs libcurl's code, so this keeps libcurl mapped for
// the rest of the process; false where that cannot be done (libcurl linked
// into the library itself, which an unload unmaps).
bool lookup_threads_may_outlive_transfers();

// Asks the OS for the pages of the block now, in one call, rather than a
// page fault per 4 KiB as they are first written (Linux 5.14 and later).
// Does nothing where the OS cannot. Only worth it for blocks the C library
// maps on their own (tens of MiB).
void prefault_pages(void* block, size_t size);

// Runs entry(context) on a thread of its own that nobody joins and that
// keeps the library loaded until entry has returned; for work that may
// wait long and that no caller must wait for. False, with nothing started,
// where no thread can hold the library (POSIX: a dlclose unmaps it under
// the thread) or the thread cannot be made.
bool start_detached_thread(void (*entry)(void*), void* context);

// Appends the DER bytes of each certificate of the OS's own root store, on
// an OS that keeps one apart from libcurl's CA file (Windows: the current
// user's and the machine's trusted roots); nothing elsewhere. Throws
// std::bad_alloc only.
void system_root_certificates(std::vector<std::vector<unsigned char>>& out);

// Whether `directory` holds certificates by subject hash (names such as
// "9d66eef0.0"), as OpenSSL looks them up one at a time when it verifies a
// chain. False where the OS has no such directories.
bool holds_hashed_certificates(const char* directory);

// The system's proxy for a hop to `url`, without waiting for anything slow
// (Windows: the current user's settings, see system_proxy_windows.cpp):
// true with `proxy` a URL libcurl takes, or "" for direct; false where the
// system's settings are not read (POSIX). Throws std::bad_alloc only.
bool system_proxy_for(std::string_view url, std::string& proxy);
// The object of the OS that a host's event loop watches for completions:
// on Linux an eventfd, readable while raised; on Windows a manual-reset
// event, signalled while raised. Not thread-safe: its owner locks.
class CompletionSignal {
 public:
  CompletionSignal() = default;
  ~CompletionSignal();  // closes it
  CompletionSignal(const CompletionSignal&) = delete;
  CompletionSignal& operator=(const CompletionSignal&) = delete;

  // Makes it, lowered, where it is not made yet; false where the OS gives
  // none. raise and lower do nothing until then.
  bool open() noexcept;
  void raise() noexcept;
  void lower() noexcept;
  // The descriptor or the HANDLE as an integer; -1 before open().
  int64_t handle() const noexcept { return handle_; }

 private:
  int64_t handle_ = -1;
};

// A number of the calling thread that no other running thread has; cheap
// enough for every call, and without any state kept per thread.
uint64_t current_thread_number() noexcept;

}  // namespace telvo
