// A host that ends its process while a transfer to URL is in flight.
//   exit_host return URL       returns from main
//   exit_host exit-thread URL  calls exit() from another thread
#include <telvo/telvo.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: exit_host return|exit-thread URL\n");
    return 2;
  }
  if (telvo_init_service() != 1) return 3;
  const int32_t rid = telvo_create_request_https("GET", argv[2], "", "");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (telvo_get_request_status(rid) != 1) return 4;  // it should still be stalled
  // Tells the test that the exit starts now.
  std::fputs("exiting\n", stdout);
  std::fflush(stdout);
  if (std::strcmp(argv[1], "exit-thread") == 0) {
    std::thread([] { std::exit(0); }).detach();
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return 0;
}
