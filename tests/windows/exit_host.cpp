// A host that ends its process with the worker idle or in a transfer.
//   exit_host idle|busy|shut-down|lanes|lanes-shut-down return|exit-thread URL
// idle: URL was fetched and the worker waits for work; busy: a transfer to
// URL is in flight (a stalled server, a lookup that never answers);
// shut-down: as busy, then telvo_shutdown, which must return within a
// second (else exit code 5); lanes, lanes-shut-down: as busy and shut-down
// with a transfer to URL in every lane. return ends main, exit-thread calls
// exit() from another thread.
#include <telvo/telvo.h>
#include <telvo/telvo_ext.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

bool is(const char* state, const char* name) { return std::strcmp(state, name) == 0; }

}  // namespace

int main(int argc, char** argv) {
  const char* state = argc == 4 ? argv[1] : "";
  const bool idle = is(state, "idle");
  const bool lanes = is(state, "lanes") || is(state, "lanes-shut-down");
  const bool shut_down = is(state, "shut-down") || is(state, "lanes-shut-down");
  const bool busy = shut_down || lanes || is(state, "busy");
  if (!idle && !busy) {
    std::fprintf(stderr,
                 "usage: exit_host idle|busy|shut-down|lanes|lanes-shut-down return|exit-thread "
                 "URL\n");
    return 2;
  }
  if (telvo_init_service() != 1) return 3;
  std::vector<int32_t> rids;
  for (int lane = 0; lane < (lanes ? 16 : 1); ++lane) {
    const std::string options = "lane=" + std::to_string(lane);
    rids.push_back(telvo_create_request_ex("GET", argv[3], "", nullptr, 0, options.c_str()));
  }
  const int32_t rid = rids[0];
  if (busy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const int32_t each : rids) {
      if (telvo_get_request_status(each) != 1) return 4;  // it should still be stalled
    }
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
