// A host that ends its process while a transfer to URL is in flight.
//   exit_host return URL            returns from main
//   exit_host exit-thread URL       calls exit() from another thread
//   exit_host return-busy URL       returns from main while requests are
//                                   queued and host threads call the
//                                   library flat out
//   exit_host exit-thread-busy URL  the same, exit() from another thread
//   exit_host return-lanes URL      returns from main with a transfer to
//                                   URL in lanes 1 to 15, one paused for
//                                   its window in lane 0 (URL's server,
//                                   /bytes/4000000), and one queued behind
//                                   each
//   exit_host exit-thread-lanes URL the same, exit() from another thread
#include <telvo/telvo.h>
#include <telvo/telvo_ext.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The transfers of every lane, once all of them run and lane 0's window
// is full; empty when that did not come within 8 s.
std::vector<int32_t> busy_in_every_lane(const std::string& url) {
  const std::string paused = url.substr(0, url.rfind('/')) + "/bytes/4000000";
  std::vector<int32_t> running;
  for (int lane = 0; lane < 16; ++lane) {
    const std::string options = "lane=" + std::to_string(lane);
    running.push_back(
        telvo_create_request_ex("GET", (lane == 0 ? paused : url).c_str(), "", nullptr, 0,
                                (options + (lane == 0 ? " window_bytes=65536" : "")).c_str()));
    telvo_create_request_ex("POST", url.c_str(), "", "queued", 6, options.c_str());
  }
  const auto ready = [&] {
    for (int32_t rid : running)
      if (telvo_get_request_info(rid, TELVO_INFO_STATE) != TELVO_STATE_RUNNING) return false;
    return telvo_get_request_info(running[0], TELVO_INFO_BYTES_RECEIVED) >= 65536;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (!ready() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (!ready()) running.clear();
  return running;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: exit_host return|exit-thread[-busy|-lanes] URL\n");
    return 2;
  }
  const std::string mode = argv[1];
  const bool busy = ends_with(mode, "-busy");
  if (telvo_init_service() != 1) return 3;
  if (ends_with(mode, "-lanes")) {
    if (busy_in_every_lane(argv[2]).empty()) return 4;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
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
