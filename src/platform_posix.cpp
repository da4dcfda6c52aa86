#include <curl/curl.h>
#include <dlfcn.h>
#include <pthread.h>

#include "platform.h"

namespace telvo {

WorkerThreads::~WorkerThreads() {
  if (thread_.joinable()) thread_.detach();
}

void WorkerThreads::start(void (*entry)(void*), void* context) {
  // A thread that has left the loop has nothing left to do but return.
  if (thread_.joinable()) thread_.join();
  thread_ = std::thread(entry, context);
}

void WorkerThreads::join() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

// Exit handlers and destructors run while every thread still runs.
bool threads_ended_by_process_exit() { return false; }

// glibc drops handlers registered by a shared object when it is unloaded.
// Should registering fail (no memory), forks go unhandled.
void call_around_fork(void (*prepare)(), void (*parent)(), void (*child)()) {
  pthread_atfork(prepare, parent, child);
}

namespace {

bool pin_libcurl() {
  Dl_info curl{}, self{};
  if (dladdr(reinterpret_cast<void*>(&curl_easy_init), &curl) == 0 || curl.dli_fname == nullptr ||
      dladdr(reinterpret_cast<void*>(&pin_libcurl), &self) == 0)
    return false;
  if (curl.dli_fbase == self.dli_fbase) return false;  // linked in: it goes with us
  // Never closed: the reference and RTLD_NODELETE keep libcurl mapped.
  return dlopen(curl.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}

// Decided while the library loads: dlopen needs the loader's lock, which an
// unload holds while it waits for the worker.
const bool libcurl_pinned = pin_libcurl();

}  // namespace

bool lookup_threads_may_outlive_transfers() { return libcurl_pinned; }

// A thread cannot keep a shared object mapped across a dlclose.
bool start_detached_thread(void (*)(void*), void*) { return false; }

}  // namespace telvo
