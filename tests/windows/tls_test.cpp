// HTTPS through the DLL's own TLS (Schannel). The Windows build of the test
// server has no TLS, but under Wine a test can start a program of the Linux
// host: its openssl serves the tests' certificate on 127.0.0.1. Wine's
// Schannel verifies no certificate, so this checks the TLS itself.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "host.h"

namespace telvo_test {
namespace {

constexpr int kConnections = 3;

// `openssl s_server -HTTP` answers "GET /name" with the file `name` of its
// folder, a whole canned reply (see CMakeLists.txt). Its reply says
// "Connection: close", so each request takes a connection of its own; the
// server ends after kConnections of them, or after half a minute.
class HostTlsServer {
 public:
  HostTlsServer() : port_(refused_port()) {
    const std::string server = std::string(TELVO_TEST_HOST_TIMEOUT) + " 30 " +
                               TELVO_TEST_HOST_OPENSSL + " s_server -quiet -HTTP -naccept " +
                               std::to_string(kConnections) +
                               " -accept 127.0.0.1:" + std::to_string(port_) + " -cert " +
                               cert_dir() + "/server.pem -key " + cert_dir() + "/server.key";
    // Not on the test's own output, which CTest reads to its end.
    std::string line = std::string(TELVO_TEST_HOST_SH) + " -c \"cd " + TELVO_TEST_TLS_REPLIES +
                       " && exec " + server + " </dev/null >/dev/null 2>&1\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    started_ = CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &startup, &process_) != 0;
  }
  ~HostTlsServer() {
    if (!started_) return;
    if (WaitForSingleObject(process_.hProcess, 5000) != WAIT_OBJECT_0)
      TerminateProcess(process_.hProcess, 1);
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
  }
  bool started() const { return started_; }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int port_;
  bool started_ = false;
  PROCESS_INFORMATION process_{};
};

TEST(Tls, HttpsThroughSchannel) {
  if (!under_wine()) GTEST_SKIP() << "needs Wine, which can start the Linux host's openssl";
  HostTlsServer tls;
  ASSERT_TRUE(tls.started());
  // Refused until the server listens; a refused connection is not counted.
  Outcome got = fetch("GET", tls.url("/hello"));
  for (int i = 0; i < 250 && got.code == 7; ++i) {  // CURLE_COULDNT_CONNECT
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    got = fetch("GET", tls.url("/hello"));
  }
  for (int i = 0; i < kConnections; ++i) {
    if (i > 0) got = fetch("GET", tls.url("/hello"));
    EXPECT_EQ(got.status, kFinished) << i;
    EXPECT_EQ(got.code, 200) << i;
    EXPECT_EQ(got.body, "hello world") << i;
    EXPECT_NE(got.headers.find("X-Tls:schannel\n"), std::string::npos) << i << got.headers;
  }
}

}  // namespace
}  // namespace telvo_test
