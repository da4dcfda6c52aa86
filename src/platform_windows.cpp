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
//    last worker's own thread as it leaves.
// The C runtime calls DllMain before it runs the DLL's exit handlers and
// static destructors, so those see what DllMain saw.
#include <windows.h>

#include <atomic>
#include <new>
#include <system_error>

#include "platform.h"

namespace telvo {
namespace {

std::atomic<bool> loader_unloading{false};
std::atomic<bool> process_exiting{false};

struct Start {
  void (*entry)(void*);
  void* context;
  HMODULE module;
};

DWORD WINAPI run_worker(void* parameter) {
  const Start start = *static_cast<Start*>(parameter);
  delete static_cast<Start*>(parameter);
  start.entry(start.context);
  // Drops this thread's reference, perhaps the last, and never returns
  // into the code that may just have been unmapped.
  FreeLibraryAndExitThread(start.module, 0);
}

[[noreturn]] void throw_last_error(const char* what) {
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

  HMODULE module;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(&run_worker), &module))
    throw_last_error("GetModuleHandleExW");
  auto* parameter = new (std::nothrow) Start{entry, context, module};
  if (parameter == nullptr) {
    FreeLibrary(module);
    throw std::bad_alloc();
  }
  DWORD id = 0;
  HANDLE handle = CreateThread(nullptr, 0, run_worker, parameter, 0, &id);
  if (handle == nullptr) {
    const DWORD error = GetLastError();
    delete parameter;
    FreeLibrary(module);
    SetLastError(error);
    throw_last_error("CreateThread");
  }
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

bool threads_ended_by_process_exit() { return process_exiting.load(); }

void call_around_fork(void (*)(), void (*)(), void (*)()) {}

// libcurl is linked into the DLL: a lookup thread left running would return
// into unmapped code after a FreeLibrary.
bool lookup_threads_may_outlive_transfers() { return false; }

}  // namespace telvo

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH) {
    telvo::process_exiting.store(reserved != nullptr);
    telvo::loader_unloading.store(true);
  }
  return TRUE;
}
