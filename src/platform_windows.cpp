// Windows unloads a DLL under the loader lock, on whichever thread drops
// the last reference:
//  - At process exit the OS has already ended every other thread, the
//    worker too, perhaps inside a lock; DllMain sees a non-null reserved
//    argument. Nothing may wait or lock then.
//  - At FreeLibrary a thread of the DLL still running would crash once the
//    code is unmapped, and waiting for it deadlocks: it needs the loader
//    lock to end. So each worker thread holds a reference to the DLL and
//    ends with FreeLibraryAndExitThread, and it leaves once idle: the DLL
//    is unmapped when the host has freed it and no worker runs. A detach
//    then happens on the host's thread while no worker exists, or on the
//    last worker's own thread as it leaves. Detached threads (a transfer
//    left in a name lookup that never answers) hold a reference the same
//    way, and the detach may happen on the last of them as it leaves.
// The C runtime calls DllMain before it runs the DLL's exit handlers and
// static destructors, so those see what DllMain saw.
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <atomic>
#include <new>
#include <system_error>

#include "platform.h"

namespace telvo {

// International names go through Windows' own conversion, from UTF-8,
// whatever the locale (see platform_posix.cpp).
void release_worker_locale() {}

namespace {

std::atomic<bool> loader_unloading{false};
std::atomic<bool> process_exiting{false};

struct Start {
  void (*entry)(void*);
  void* context;
  HMODULE module;
};

DWORD WINAPI run_holding_library(void* parameter) {
  const Start start = *static_cast<Start*>(parameter);
  delete static_cast<Start*>(parameter);
  start.entry(start.context);
  // Drops this thread's reference, perhaps the last, and never returns
  // into the code that may just have been unmapped.
  FreeLibraryAndExitThread(start.module, 0);
}

// Starts a thread running entry(context) that holds its own reference to
// the DLL. Null, with GetLastError() set and nothing left behind, if not.
HANDLE start_holding_library(void (*entry)(void*), void* context, DWORD* id) {
  HMODULE module;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(&run_holding_library), &module))
    return nullptr;
  auto* parameter = new (std::nothrow) Start{entry, context, module};
  if (parameter == nullptr) {
    FreeLibrary(module);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HANDLE handle = CreateThread(nullptr, 0, run_holding_library, parameter, 0, id);
  if (handle == nullptr) {
    const DWORD error = GetLastError();
    delete parameter;
    FreeLibrary(module);
    SetLastError(error);
  }
  return handle;
}

[[noreturn]] void throw_last_error(const char* what) {
  if (GetLastError() == ERROR_NOT_ENOUGH_MEMORY) throw std::bad_alloc();
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

}  // namespace

WorkerThreads::~WorkerThreads() {
  for (const Thread& thread : threads_) CloseHandle(thread.handle);
}

void WorkerThreads::start(void (*entry)(void*), void* context) {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (WaitForSingleObject(it->handle, 0) == WAIT_OBJECT_0) {
      CloseHandle(it->handle);
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  threads_.reserve(threads_.size() + 1);

  DWORD id = 0;
  HANDLE handle = start_holding_library(entry, context, &id);
  if (handle == nullptr) throw_last_error("CreateThread");
  threads_.push_back(Thread{handle, id});
}

void WorkerThreads::join() {
  const bool may_wait = !loader_unloading.load();
  for (const Thread& thread : threads_) {
    if (may_wait && thread.id != GetCurrentThreadId()) WaitForSingleObject(thread.handle, INFINITE);
    CloseHandle(thread.handle);
  }
  threads_.clear();
}

BriefLock::BriefLock() = default;  // a zeroed SRWLOCK is SRWLOCK_INIT

BriefLock::~BriefLock() = default;

void BriefLock::lock() { AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&srw_)); }

void BriefLock::unlock() { ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&srw_)); }

bool threads_ended_by_process_exit() { return process_exiting.load(); }

uint64_t current_thread_number() noexcept { return GetCurrentThreadId(); }

CompletionSignal::~CompletionSignal() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle_)));
}

bool CompletionSignal::open() noexcept {
  if (handle_ != -1) return true;
  // Manual-reset, so that every wait on it sees it signalled until the
  // completions are taken; not inherited by child processes.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return false;
  handle_ = static_cast<int64_t>(reinterpret_cast<intptr_t>(event));
  return true;
}

void CompletionSignal::raise() noexcept {
  if (handle_ != -1) SetEvent(reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle_)));
}

void CompletionSignal::lower() noexcept {
  if (handle_ != -1) ResetEvent(reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle_)));
}

void call_around_fork(void (*)(), void (*)(), void (*)()) {}

// libcurl is linked into the DLL: a lookup thread left running would return
// into unmapped code after a FreeLibrary.
bool lookup_threads_may_outlive_transfers() { return false; }

bool start_detached_thread(void (*entry)(void*), void* context) {
  HANDLE handle = start_holding_library(entry, context, nullptr);
  if (handle == nullptr) return false;
  CloseHandle(handle);
  return true;
}

// Windows has no call that makes demand-zero pages present; they fault in
// as they are written.
void prefault_pages(void*, size_t) {}

// Schannel reads no certificate directories.
bool holds_hashed_certificates(const char*) { return false; }

void system_root_certificates(std::vector<std::vector<unsigned char>>& out) {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return;
  PCCERT_CONTEXT certificate = nullptr;
  try {
    while ((certificate = CertEnumCertificatesInStore(store, certificate)) != nullptr)
      out.emplace_back(certificate->pbCertEncoded,
                       certificate->pbCertEncoded + certificate->cbCertEncoded);
  } catch (...) {
    if (certificate != nullptr) CertFreeCertificateContext(certificate);
    CertCloseStore(store, 0);
    throw;
  }
  CertCloseStore(store, 0);
}

}  // namespace telvo

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH) {
    telvo::process_exiting.store(reserved != nullptr);
    telvo::loader_unloading.store(true);
  }
  return TRUE;
}
