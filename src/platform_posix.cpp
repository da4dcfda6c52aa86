#include <curl/curl.h>
#include <dirent.h>
#include <dlfcn.h>
#include <locale.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <mutex>
#include <utility>

#include "platform.h"

namespace telvo {

WorkerThreads::~WorkerThreads() {
  if (thread_.joinable()) thread_.detach();
}

namespace {

// The worker's character type is UTF-8's, whatever the host's locale:
// libcurl converts a host name outside ASCII with libidn2 from the
// thread's locale (idn2_lookup_ul), so in the "C" locale of a host that
// never called setlocale a UTF-8 name would fail with 3. The other
// categories stay the host's; the host's own threads are not touched.
// Made once, by the first start (in the thread that starts the worker,
// which the load does), and freed by the unload once the worker is gone: a
// worker, also one of a child of fork(), only sets it, which takes no
// lock; loading a locale does, and a thread of a child would wait for
// ever on one that another thread held at the fork. Null where C.UTF-8 is
// missing (the host's locale stays) and once freed.
std::once_flag utf8_made;
locale_t utf8_locale = static_cast<locale_t>(0);

locale_t utf8_character_type() {
  std::call_once(utf8_made, [] {
    const locale_t global = duplocale(LC_GLOBAL_LOCALE);
    if (global == static_cast<locale_t>(0)) return;
    utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", global);
    if (utf8_locale == static_cast<locale_t>(0)) freelocale(global);
  });
  return utf8_locale;
}

}  // namespace

void WorkerThreads::start(void (*entry)(void*), void* context) {
  // A thread that has left the loop has nothing left to do but return.
  if (thread_.joinable()) thread_.join();
  const locale_t utf8 = utf8_character_type();
  thread_ = std::thread([entry, context, utf8] {
    if (utf8 != static_cast<locale_t>(0)) uselocale(utf8);
    entry(context);
  });
}

void release_worker_locale() {
  const locale_t made = std::exchange(utf8_locale, static_cast<locale_t>(0));
  if (made != static_cast<locale_t>(0)) freelocale(made);
}

void WorkerThreads::join() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

BriefLock::BriefLock() {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
  // glibc's adaptive mutex: a bounded spin before the futex wait.
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
  pthread_mutex_init(&mutex_, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

BriefLock::~BriefLock() { pthread_mutex_destroy(&mutex_); }

void BriefLock::lock() { pthread_mutex_lock(&mutex_); }

void BriefLock::unlock() { pthread_mutex_unlock(&mutex_); }

uint64_t current_thread_number() noexcept { return static_cast<uint64_t>(pthread_self()); }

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

void prefault_pages(void* block, size_t size) {
#ifdef MADV_POPULATE_WRITE
  // Whole pages inside the block only: the first and last may hold other
  // blocks' bytes, which their own writes fault in.
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(page - 1);
  // A refusal (an older kernel) leaves the faults to the writes, which is right too.
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#else
  (void)block;
  (void)size;
#endif
}

CompletionSignal::~CompletionSignal() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool CompletionSignal::open() noexcept {
  // Closed on exec: a program the host runs must not hold it. A child of a
  // fork keeps the parent's, which is the parent's (the service of the
  // child makes one of its own).
  if (handle_ < 0) handle_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return handle_ >= 0;
}

void CompletionSignal::raise() noexcept {
  if (handle_ < 0) return;
  const uint64_t one = 1;
  // Fails only when the counter would overflow, which one raise per
  // lowering never reaches.
  [[maybe_unused]] const ssize_t written = ::write(static_cast<int>(handle_), &one, sizeof one);
}

void CompletionSignal::lower() noexcept {
  if (handle_ < 0) return;
  uint64_t count;
  // Non-blocking: reading a counter that is 0 already fails with EAGAIN.
  [[maybe_unused]] const ssize_t read = ::read(static_cast<int>(handle_), &count, sizeof count);
}

// A thread cannot keep a shared object mapped across a dlclose.
bool start_detached_thread(void (*)(void*), void*) { return false; }

// libcurl's environment variables are the only default here; desktop
// settings are not read.
bool system_proxy_for(std::string_view, std::string&) { return false; }

// libcurl's CA file is the system's store here.
void system_root_certificates(std::vector<std::vector<unsigned char>>&) {}

bool holds_hashed_certificates(const char* directory) {
  DIR* listing = opendir(directory);
  if (listing == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(listing)) {
    const char* name = entry->d_name;
    size_t hex = 0;
    while (hex < 8 && std::isxdigit(static_cast<unsigned char>(name[hex])) != 0) ++hex;
    if (hex == 8 && name[8] == '.' && std::isdigit(static_cast<unsigned char>(name[9])) != 0) {
      found = true;
      break;
    }
  }
  closedir(listing);
  return found;
}

}  // namespace telvo
