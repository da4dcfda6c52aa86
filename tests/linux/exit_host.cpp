// A host that ends its process while a transfer to URL is in flight.
//   exit_host return URL            returns from main
//   exit_host exit-thread URL       calls exit() from another thread
//   exit_host return-busy URL       returns from main while requests are
//                                   queued and host threads call the
//                                   library flat out
//   exit_host exit-thread-busy URL  the same, exit() from another thread
#include <telvo/telvo.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

// libstdc++ 12's std::atomic<std::shared_ptr> locks with a bit of its own
// word, which ThreadSanitizer does not see as a lock (later versions
// annotate it): an exit racing with calls would be reported inside it.
extern "C" const char* __tsan_default_suppressions() { return "race:std::_Sp_atomic\n"; }

namespace {

// Submits, polls, reads and deletes without pause until the process ends.
void call_flat_out(const char* url, int32_t stalled) {
  char small[8];
  for (unsigned i = 0;; ++i) {
    const int32_t rid = telvo_create_request_https("GET", url, "X-Busy: 1", "");
    telvo_get_request_status(rid);
    telvo_get_request_status(stalled);
    telvo_get_https_response_code(stalled);
    telvo_get_https_response_headers(stalled, small, sizeof small);
    telvo_get_https_response_data(stalled, nullptr, small, sizeof small);
    if (i % 64 != 0) telvo_delete_request(rid);  // the rest stay queued
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: exit_host return|exit-thread[-busy] URL\n");
    return 2;
  }
  const std::string mode = argv[1];
  const bool busy = mode.size() > 5 && mode.compare(mode.size() - 5, 5, "-busy") == 0;
  if (telvo_init_service() != 1) return 3;
  const int32_t rid = telvo_create_request_https("GET", argv[2], "", "");
  if (busy) {
    for (int i = 0; i < 20; ++i) telvo_create_request_https("POST", argv[2], "", "queued");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (telvo_get_request_status(rid) != 1) return 4;  // it should still be stalled
  if (busy) {
    for (int i = 0; i < 4; ++i) std::thread(call_flat_out, argv[2], rid).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Tells the test that the exit starts now.
  std::fputs("exiting\n", stdout);
  std::fflush(stdout);
  if (mode.rfind("exit-thread", 0) == 0) {
    std::thread([] { std::exit(0); }).detach();
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return 0;
}
