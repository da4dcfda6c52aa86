// What goes over the wire for a request, and how transfers end.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <telvo/telvo.h>

#include <string>
#include <thread>

#include "host.h"

namespace telvo_test {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

std::string perform_failed_line(CURLcode code) {
  return std::string("telvo: ERROR: curl_easy_perform() failed: ") + curl_easy_strerror(code) +
         "\n\n";
}

// The one request the server logged for a unique path.
Received only_request(const std::string& path) {
  const auto seen = server().received(path);
  EXPECT_EQ(seen.size(), 1u) << path;
  return seen.empty() ? Received{} : seen.front();
}

TEST(Methods, WhatTheServerReceives) {
  const struct {
    const char* method;
    const char* body;
    const char* wire_method;
    const char* wire_body;
    bool content_length;  // a Content-Length header was sent
  } cases[] = {
      {"POST", "a=1&b=2", "POST", "a=1&b=2", true},
      {"POST", "", "POST", "", true},
      {"GET", "ignored", "GET", "", false},
      {"post", "a=1", "GET", "", false},
      {"POST ", "a=1", "GET", "", false},
      {"", "a=1", "GET", "", false},
      {"PUT", "data", "PUT", "data", true},
      {"DELETE", "", "DELETE", "", false},
      {"PATCH", "p", "PATCH", "p", true},
      {"OPTIONS", "", "OPTIONS", "", false},
      {"HEAD", "", "HEAD", "", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = "/bytes/" + std::to_string(100 + n++);
    const Outcome got = fetch(c.method, server().url(path), "", c.body);
    SCOPED_TRACE(std::string("method '") + c.method + "' body '" + c.body + "'");
    EXPECT_EQ(got.status, kFinished);
    EXPECT_EQ(got.code, 200);
    const Received seen = only_request(path);
    EXPECT_EQ(seen.method, c.wire_method);
    EXPECT_EQ(seen.body, c.wire_body);
    EXPECT_EQ(seen.has_header("Content-Length"), c.content_length);
    if (std::string(c.wire_method) == "HEAD") {
      EXPECT_EQ(got.body, "");
    }
  }
}

TEST(Headers, SentInOrderAndNothingCarriesOver) {
  const Outcome first =
      fetch("POST", server().url("/bytes/1"), "X-One: 1\nX-Two: two words\nX-One: again", "body=1");
  ASSERT_EQ(first.status, kFinished);
  const Received posted = only_request("/bytes/1");
  EXPECT_EQ(posted.method, "POST");
  EXPECT_EQ(posted.body, "body=1");
  EXPECT_EQ(posted.header("X-Two"), "two words");
  std::vector<std::string> ones;
  for (auto [it, end] = posted.headers.equal_range("X-One"); it != end; ++it)
    ones.push_back(it->second);
  EXPECT_EQ(ones, (std::vector<std::string>{"1", "again"}));

  ASSERT_EQ(fetch("GET", server().url("/bytes/2")).status, kFinished);
  const Received plain = only_request("/bytes/2");
  EXPECT_EQ(plain.method, "GET");
  EXPECT_EQ(plain.body, "");
  EXPECT_FALSE(plain.has_header("X-One"));
  EXPECT_FALSE(plain.has_header("X-Two"));
  EXPECT_FALSE(plain.has_header("Content-Length"));
}

TEST(Headers, CrlfSeparatedLinesKeepTheConnectionIntact) {
  const Outcome first = fetch("POST", server().url("/bytes/3"), "X-A: 1\r\nX-B: 2\r\n", "payload");
  const Outcome second = fetch("GET", server().url("/bytes/4"), "X-C: 3\r\n");
  EXPECT_EQ(first.status, kFinished);
  EXPECT_EQ(second.status, kFinished);
  EXPECT_EQ(second.body, pattern_bytes(4));
  const Received a = only_request("/bytes/3");
  EXPECT_EQ(a.header("X-A"), "1");
  EXPECT_EQ(a.header("X-B"), "2");
  EXPECT_EQ(a.body, "payload");
  EXPECT_EQ(only_request("/bytes/4").header("X-C"), "3");
}

TEST(Responses, HttpErrorsAreFinishedRequests) {
  for (int status : {404, 500}) {
    const Outcome got = fetch("GET", server().url("/status/" + std::to_string(status)));
    EXPECT_EQ(got.status, kFinished);
    EXPECT_EQ(got.code, status);
    EXPECT_EQ(got.body, "status " + std::to_string(status));
    EXPECT_NE(got.headers.find("Content-Type:text/plain\n"), std::string::npos);
  }
}

TEST(Failures, CarryLibcurlCodeAndReportOnce) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(refused_port()) + "/";
  const struct {
    std::string url;
    CURLcode code;
    std::string body;
  } cases[] = {
      {refused, CURLE_COULDNT_CONNECT, ""},
      {server().url("/drop"), CURLE_PARTIAL_FILE, pattern_bytes(100)},
      {"file:///etc/hostname", CURLE_UNSUPPORTED_PROTOCOL, ""},
      {"ftp://127.0.0.1:" + std::to_string(server().port()) + "/", CURLE_UNSUPPORTED_PROTOCOL, ""},
      {"gopher://127.0.0.1:" + std::to_string(server().port()) + "/", CURLE_UNSUPPORTED_PROTOCOL,
       ""},
  };
  for (const auto& c : cases) {
    CaptureStderr();
    const Outcome got = fetch("GET", c.url);
    EXPECT_EQ(GetCapturedStderr(), perform_failed_line(c.code)) << c.url;
    EXPECT_EQ(got.status, kNotAvailable) << c.url;
    EXPECT_EQ(got.code, c.code) << c.url;
    EXPECT_EQ(got.headers, "") << c.url;
    EXPECT_EQ(got.body, c.body) << c.url;
  }
}

TEST(Failures, NoHandleFailsWithBadArgument) {
  telvo_shutdown();
  CaptureStderr();
  const Outcome got = fetch("GET", server().url("/hello"));
  EXPECT_EQ(GetCapturedStderr(), perform_failed_line(CURLE_BAD_FUNCTION_ARGUMENT));
  EXPECT_EQ(got.status, kNotAvailable);
  EXPECT_EQ(got.code, CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_TRUE(server().received("/hello").empty());
  ASSERT_EQ(telvo_init_service(), 1);
  EXPECT_EQ(fetch("GET", server().url("/hello")).code, 200);
}

TEST(Tls, UntrustedCertificateFailsVerification) {
  if (under_wine()) GTEST_SKIP() << "Wine's Schannel does not verify certificates";
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  if (isolated()) GTEST_SKIP() << "the tests' CA is trusted in here";
  TestServer tls(TestServer::Scheme::Https, cert_dir() + "/server.pem", cert_dir() + "/server.key");
  const Outcome got = fetch("GET", tls.url("/hello"));
  EXPECT_EQ(got.status, kNotAvailable);
  EXPECT_EQ(got.code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_TRUE(tls.received().empty());
#else
  GTEST_SKIP() << "the test server was built without TLS";
#endif
}

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
// These run only inside run_isolated.sh (see tests/CMakeLists.txt).
TEST(Isolated, HttpsSucceedsWithTrustedCa) {
  if (!isolated()) GTEST_SKIP() << "needs the private mount namespace of run_isolated.sh";
  TestServer tls(TestServer::Scheme::Https, cert_dir() + "/server.pem", cert_dir() + "/server.key");
  // Several, so that kept-alive and new TLS connections both serve one.
  for (int i = 0; i < 12; ++i) {
    const Outcome got = fetch("POST", tls.url("/hello"), "X-Tls: yes", "secret=1");
    EXPECT_EQ(got.status, kFinished);
    EXPECT_EQ(got.code, 200);
    EXPECT_EQ(got.body, "hello world");
    EXPECT_NE(got.headers.find("X-Custom:abc\n"), std::string::npos) << i << got.headers;
  }
  ASSERT_EQ(tls.received().size(), 12u);
  EXPECT_EQ(tls.received().front().body, "secret=1");

  // The server drops idle connections after a second. libcurl cannot see
  // that a TLS connection has been closed, reuses it and retries on a fresh
  // one: the header lines must still be those of the response received.
  std::this_thread::sleep_for(1500ms);
  const Outcome retried = fetch("GET", tls.url("/hello"));
  EXPECT_EQ(retried.code, 200);
  EXPECT_NE(retried.headers.find("X-Custom:abc\n"), std::string::npos) << retried.headers;

  // Verified by name: the certificate is for 127.0.0.1 and localhost only.
  TestServer wrong(TestServer::Scheme::Https, cert_dir() + "/other.pem", cert_dir() + "/other.key");
  EXPECT_EQ(fetch("GET", wrong.url("/hello")).code, CURLE_PEER_FAILED_VERIFICATION);
}
#endif

TEST(Isolated, UnresolvableHostFailsWithCouldntResolve) {
  if (!isolated()) GTEST_SKIP() << "needs the private namespace of run_isolated.sh";
  CaptureStderr();
  const Outcome got = fetch("GET", "http://no-such-host.invalid/");
  EXPECT_EQ(GetCapturedStderr(), perform_failed_line(CURLE_COULDNT_RESOLVE_HOST));
  EXPECT_EQ(got.status, kNotAvailable);
  EXPECT_EQ(got.code, CURLE_COULDNT_RESOLVE_HOST);
  EXPECT_EQ(got.headers, "");
}

}  // namespace
}  // namespace telvo_test
