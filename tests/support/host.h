// What a test host needs around the C interface: waiting, reading whole
// results, a shared server, and the service set up once per test process.
#pragma once

#include <telvo/telvo.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "test_server.h"

namespace telvo_test {

using namespace std::chrono_literals;

constexpr int32_t kFinished = 0;
constexpr int32_t kPending = 1;
constexpr int32_t kNotAvailable = 9201;

// Polls until the request is no longer pending; returns the last answer.
int32_t wait_done(int32_t rid, std::chrono::milliseconds timeout = 15s);

// The whole body / header text, read with a buffer grown until it fits.
std::string body_of(int32_t rid);
std::string headers_of(int32_t rid);

struct Outcome {
  int32_t rid = 0;
  int32_t status = kPending;
  int32_t code = 0;
  std::string headers;
  std::string body;
};
// One figure of telvo_get_request_info.
int64_t info(int32_t rid, int32_t key);

// telvo_create_request_ex with the body as bytes and the options as text
// (null: none).
int32_t submit_ex(const std::string& method, const std::string& url, const std::string& body = "",
                  const char* options = nullptr, const std::string& headers = "");
// A GET through telvo_create_request_ex with the options given.
int32_t submit_get(const std::string& url, const std::string& options,
                   const std::string& headers = "");

// Submits, waits and reads everything back; the request is then deleted.
Outcome fetch(const std::string& method, const std::string& url, const std::string& headers = "",
              const std::string& body = "");

// One plain HTTP server per test process, started on first use.
TestServer& server();
// Directory of the certificates made for the tests (ca.pem, server.pem, ...).
std::string cert_dir();

// True inside the private namespace made by run_isolated.sh, where the
// system trust store holds only the tests' CA and no lookup leaves loopback.
bool isolated();

// True when the test server can send a body of `coding` (gzip, deflate,
// br, zstd): the Windows test build has no encoders.
bool encodes(const std::string& coding);

// True when the tests run under Wine, whose Schannel accepts any
// certificate: nothing there can fail verification.
bool under_wine();

}  // namespace telvo_test
