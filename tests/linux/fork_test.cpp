// Hosts that fork while they use the library (fork_host does the forking):
// every child gets its requests done on connections of its own, shuts down
// and exits promptly, and the parent's requests stay on the connections
// they had before the fork (one, but where lanes run side by side). Inside run_isolated.sh's
// namespace the server speaks HTTPS: a child that cleaned up the handles it inherited would end the
// parent's TLS session on that connection.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "allocator_fork_safety.h"
#include "test_server.h"

extern char** environ;

namespace telvo_test {
namespace {

using namespace std::chrono_literals;

bool isolated() { return std::getenv("TELVO_TEST_ISOLATED") != nullptr; }

class Fork : public testing::TestWithParam<const char*> {};

TEST_P(Fork, ChildWorksOnItsOwnAndParentKeepsItsConnection) {
#ifdef TELVO_ALLOCATOR_NOT_FORK_SAFE
  // every-lane: the worker allocates each time it waits for more than ten
  // sockets, which libcurl cannot keep on its stack.
  const std::string mode = GetParam();
  if (mode == "busy" || mode == "every-lane" || mode == "one-caller" || mode == "first-request")
    GTEST_SKIP() << "this AddressSanitizer's allocator is not fork-safe while threads allocate";
#endif
  const std::string certs = TELVO_TEST_CERT_DIR;
  TestServer server(isolated() ? TestServer::Scheme::Https : TestServer::Scheme::Http,
                    certs + "/server.pem", certs + "/server.key", /*keep_connections=*/true);
  const std::string base = server.url("");
  char* argv[] = {const_cast<char*>(TELVO_FORK_HOST), const_cast<char*>(GetParam()),
                  const_cast<char*>(base.c_str()), nullptr};
  pid_t host;
  ASSERT_EQ(posix_spawn(&host, TELVO_FORK_HOST, nullptr, nullptr, argv, environ), 0);
  const auto started = std::chrono::steady_clock::now();
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(host, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() - started < 90s)
    std::this_thread::sleep_for(5ms);
  if (done == 0) {
    kill(host, SIGKILL);
    waitpid(host, &status, 0);
    FAIL() << "the host did not end";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the host's stderr says why";

  std::set<int> parent_ports, child_ports;
  size_t parent_requests = 0;
  for (const Received& r : server.received()) {
    if (r.header("X-Who") == "parent") {
      parent_ports.insert(r.remote_port);
      ++parent_requests;
    } else {
      child_ports.insert(r.remote_port);
    }
  }
  EXPECT_GE(parent_requests, 2u);
  // Lanes that run side by side need a connection each.
  if (std::string(GetParam()) != "every-lane") {
    EXPECT_EQ(parent_ports.size(), 1u) << "the parent's requests came on more than one connection";
  }
  EXPECT_FALSE(child_ports.empty());
  for (int port : child_ports)
    EXPECT_EQ(parent_ports.count(port), 0u) << "a child used the parent's connection";
}

std::string case_name(const testing::TestParamInfo<const char*>& mode) {
  std::string name = mode.param;
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Hosts, Fork,
                         testing::Values("after-init", "during-transfer", "loaded", "busy",
                                         "every-lane", "one-caller", "completions",
                                         "first-request"),
                         case_name);

}  // namespace
}  // namespace telvo_test
