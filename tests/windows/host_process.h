// Runs exit_host (exit_host.cpp) as a child process and times its exit.
#pragma once

#include <chrono>
#include <string>

namespace telvo_test {

struct HostRun {
  bool reached_exit = false;
  bool exited = false;
  unsigned long exit_code = 0;
  std::chrono::milliseconds took{0};  // from its "exiting" line to its end
};

// Starts exit_host with the three arguments, waits for its "exiting" line,
// then for its end (10 s each at most; it is killed after that).
HostRun run_host(const std::string& state, const std::string& how, const std::string& url);

}  // namespace telvo_test
