/*
 * Drives the telvo C interface as a host program does: submit, poll the status, copy the results
 * out, delete the request. A global googletest environment brings the service up before the first
 * test and down after the last. The submit functions hand back a live request that the caller must
 * delete, while fetch goes through the whole cycle itself.
 */
#include "host.h"

#include <gtest/gtest.h>
#include <telvo/telvo_ext.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace telvo_test {
namespace {

// Kept outside server() so that TearDown can destroy it after telvo_shutdown.
std::unique_ptr<TestServer> shared_server;

class TelvoEnvironment : public testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(telvo_init_service(), 1); }
  void TearDown() override {
    // The handle goes first: that closes its kept-alive connections, so
    // the server stops without waiting for them to time out.
    telvo_shutdown();
    shared_server.reset();
  }
};

// Registered during static initialisation, before the tests run; googletest owns the object and
// deletes it.
const testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new TelvoEnvironment);

}  // namespace

// On a time-out the answer is still kPending. The status is read at least once, even with a
// timeout of zero.
int32_t wait_done(int32_t rid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int32_t status = telvo_get_request_status(rid);
  while (status == kPending && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    status = telvo_get_request_status(rid);
  }
  return status;
}

// A result of 0 means empty or too small, so grow a few times before
// calling it empty.
std::string body_of(int32_t rid) {
  // A body of 5000 bytes gets 0 with 4 KiB and fits at 1 MiB; an empty one goes through all three
  // sizes, up to 128 MiB. A negative result ends the search.
  for (uint64_t size : {uint64_t{1} << 12, uint64_t{1} << 20, uint64_t{1} << 27}) {
    std::vector<char> buffer(size);
    const int64_t n = telvo_get_https_response_data(rid, nullptr, buffer.data(), size);
    if (n > 0) return std::string(buffer.data(), static_cast<size_t>(n));
    if (n < 0) break;
  }
  return std::string();
}

std::string headers_of(int32_t rid) {
  for (uint64_t size : {uint64_t{1} << 12, uint64_t{1} << 16, uint64_t{1} << 20}) {
    std::vector<char> buffer(size);
    const uint64_t n = telvo_get_https_response_headers(rid, buffer.data(), size);
    if (n > 0) return std::string(buffer.data(), static_cast<size_t>(n));
  }
  return std::string();
}

// Everything is copied before the delete, even after a time-out, so the rid returned no longer
// names a live request. The body goes in as a C string and ends at its first zero byte; submit_ex
// passes a length instead.
Outcome fetch(const std::string& method, const std::string& url, const std::string& headers,
              const std::string& body) {
  Outcome outcome;
  outcome.rid =
      telvo_create_request_https(method.c_str(), url.c_str(), headers.c_str(), body.c_str());
  outcome.status = wait_done(outcome.rid);
  outcome.code = telvo_get_https_response_code(outcome.rid);
  outcome.headers = headers_of(outcome.rid);
  outcome.body = body_of(outcome.rid);
  telvo_delete_request(outcome.rid);
  return outcome;
}

// The lock lets threads race to the first call and still get one server. The reference is valid
// until TearDown.
TestServer& server() {
  static std::mutex creating;
  std::lock_guard<std::mutex> hold(creating);
  if (!shared_server) shared_server = std::make_unique<TestServer>();
  return *shared_server;
}

std::string cert_dir() { return TELVO_TEST_CERT_DIR; }

bool isolated() { return std::getenv("TELVO_TEST_ISOLATED") != nullptr; }

bool under_wine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this function and the one in Windows does not.
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// Finds out by a real request, so the service must be running, and a silent server costs the full
// default wait.
bool encodes(const std::string& coding) {
  const int32_t probe = submit_get(server().url("/encoded/" + coding + "/10"), "");
  const bool made = wait_done(probe) == kFinished && telvo_get_https_response_code(probe) == 200;
  telvo_delete_request(probe);
  return made;
}

int64_t info(int32_t rid, int32_t key) { return telvo_get_request_info(rid, key); }

int32_t submit_ex(const std::string& method, const std::string& url, const std::string& body,
                  const char* options, const std::string& headers) {
  return telvo_create_request_ex(method.c_str(), url.c_str(), headers.c_str(), body.data(),
                                 body.size(), options);
}

int32_t submit_get(const std::string& url, const std::string& options, const std::string& headers) {
  return submit_ex("GET", url, "", options.c_str(), headers);
}

}  // namespace telvo_test
