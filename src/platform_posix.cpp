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

}  // namespace telvo
