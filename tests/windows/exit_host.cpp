// A host that ends its process with the worker idle or in a transfer.
//   exit_host idle|busy|shut-down return|exit-thread URL
// idle: URL was fetched and the worker waits for work; busy: a transfer to
// URL is in flight (a stalled server, a lookup that never answers);
// shut-down: as busy, then telvo_shutdown, which must return within a
// second (else exit code 5). return ends main, exit-thread calls exit()
// from another thread.
#include <telvo/telvo.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
  const bool idle = argc == 4 && std::strcmp(argv[1], "idle") == 0;
  const bool shut_down = argc == 4 && std::strcmp(argv[1], "shut-down") == 0;
  const bool busy = shut_down || (argc == 4 && std::strcmp(argv[1], "busy") == 0);
  if (!idle && !busy) {
    std::fprintf(stderr, "usage: exit_host idle|busy|shut-down return|exit-thread URL\n");
    return 2;
  }
  if (telvo_init_service() != 1) return 3;
  const int32_t rid = telvo_create_request_https("GET", argv[3], "", "");
  if (busy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (telvo_get_request_status(rid) != 1) return 4;  // it should still be stalled
  } else {
    for (int i = 0; i < 5000 && telvo_get_request_status(rid) == 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (telvo_get_request_status(rid) != 0) return 4;
  }
  if (shut_down) {
    const auto start = std::chrono::steady_clock::now();
    telvo_shutdown();
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(1)) return 5;
  }
  // Tells the test that the exit starts now.
  std::fputs("exiting\n", stdout);
  std::fflush(stdout);
  if (std::strcmp(argv[2], "exit-thread") == 0) {
    std::thread([] { std::exit(0); }).detach();
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return 0;
}
