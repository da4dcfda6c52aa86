// Lanes against nginx over HTTPS: HTTP/2 (one connection shared by the
// lanes, GOAWAY, a stream limit, streams reset or paused while the others go
// on) and HTTP/1.1 where the two should behave alike. Run through
// run_isolated.sh, where the tests' CA is trusted; skipped where nginx or
// libcurl's HTTP/2 is missing.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <telvo/telvo.h>
#include <telvo/telvo_ext.h>

#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host.h"
#include "nginx_server.h"

namespace telvo_test {
namespace {

constexpr int kLanes = 16;

std::string why_not_http2() {
  if (std::string why = NginxServer::unavailable(); !why.empty()) return why;
  if ((curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2) == 0)
    return "the linked libcurl has no HTTP/2";
  return "";
}

#define SKIP_WITHOUT_HTTP2()                                   \
  if (const std::string why = why_not_http2(); !why.empty()) { \
    GTEST_SKIP() << why;                                       \
  }
#define SKIP_WITHOUT_NGINX()                                              \
  if (const std::string why = NginxServer::unavailable(); !why.empty()) { \
    GTEST_SKIP() << why;                                                  \
  }
// In a case run over HTTP/1.1 first and then over HTTP/2: where libcurl has
// no HTTP/2 (a Windows DLL without nghttp2), the HTTP/1.1 half still runs.
#define SKIP_HTTP2_HALF(http2)                                            \
  if (const std::string why = why_not_http2(); (http2) && !why.empty()) { \
    GTEST_SKIP() << "HTTP/1.1 done; the HTTP/2 half skipped: " << why;    \
  }

std::string lane(int n, const std::string& more = "") {
  return "lane=" + std::to_string(n) + (more.empty() ? "" : " " + more);
}

struct Result {
  int32_t status = kPending;
  int32_t code = 0;
  std::string body;
  std::string error;
};

// Waits for the request, reads it and deletes it.
Result result_of(int32_t rid, std::chrono::milliseconds timeout = 120s) {
  Result result;
  result.status = wait_done(rid, timeout);
  result.code = telvo_get_https_response_code(rid);
  // A buffer one byte larger than the body: never "does not fit".
  const int64_t size = info(rid, TELVO_INFO_BODY_SIZE);
  if (size > 0) {
    result.body.resize(static_cast<size_t>(size) + 1);
    const int64_t n = telvo_get_https_response_data(rid, nullptr, result.body.data(),
                                                    static_cast<uint64_t>(size) + 1);
    result.body.resize(static_cast<size_t>(n > 0 ? n : 0));
  }
  char text[1024] = "";
  if (telvo_get_error_text(rid, text, sizeof text) > 0) result.error = text;
  telvo_delete_request(rid);
  return result;
}

// Bodies of a few sizes, small and not so small, as /files/mixed-N.
const std::vector<size_t> kMixedSizes = {0, 1, 700, 16 * 1024, 100 * 1000};

void add_mixed(NginxServer& server) {
  for (size_t i = 0; i < kMixedSizes.size(); ++i)
    server.add_file("mixed-" + std::to_string(i), pattern_bytes(kMixedSizes[i]));
}

// `count` GETs of the mixed bodies over all lanes, all submitted at once;
// how many did not come whole, with the first failure's text.
int failures_of_many(NginxServer& server, int count, std::string& first) {
  std::vector<int32_t> rids;
  for (int i = 0; i < count; ++i) {
    const std::string url = server.url("/files/mixed-" + std::to_string(i % kMixedSizes.size()));
    rids.push_back(submit_get(url, lane(i % kLanes)));
  }
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    const Result got = result_of(rids[i]);
    if (got.status == kFinished && got.code == 200 &&
        got.body == pattern_bytes(kMixedSizes[i % kMixedSizes.size()]))
      continue;
    if (failed++ == 0)
      first = "request " + std::to_string(i) + ": status " + std::to_string(got.status) +
              ", code " + std::to_string(got.code) + ", " + got.error;
  }
  return failed;
}

// A server that ends every connection after a few requests (a GOAWAY over
// HTTP/2, Connection: close over HTTP/1.1) fails none of them: a request
// refused by a connection that is going away is sent again on a new one,
// however many lanes compete for the few streams the next connection takes.
TEST(Http2, ServerEndingConnectionsEveryFewRequestsFailsNone) {
  SKIP_WITHOUT_NGINX();
  for (const bool http2 : {false, true}) {
    SKIP_HTTP2_HALF(http2);
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    NginxServer::Config config;
    config.http2 = http2;
    config.keepalive_requests = 3;
    NginxServer server(config);
    ASSERT_TRUE(server.started()) << server.error();
    add_mixed(server);
    std::string first;
    EXPECT_EQ(failures_of_many(server, 2000, first), 0) << first;
    // At most 3 requests a connection: the server did end them.
    EXPECT_GE(server.connections("/files/", 2000).size(), (2000u + 2) / 3);
  }
}

// Polls `done` every 5 ms for up to `timeout`.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds timeout = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Lanes that run at once share one connection, each response over HTTP/2.
TEST(Http2, SixteenLanesShareOneConnection) {
  SKIP_WITHOUT_HTTP2();
  NginxServer server;
  ASSERT_TRUE(server.started()) << server.error();
  // At 1 MiB/s each takes a quarter of a second: they overlap.
  server.add_file("quarter", pattern_bytes(256 * 1024));
  std::vector<int32_t> rids;
  for (int i = 0; i < kLanes; ++i) rids.push_back(submit_get(server.url("/slow/quarter"), lane(i)));
  for (int i = 0; i < kLanes; ++i) {
    ASSERT_EQ(wait_done(rids[i], 60s), kFinished) << i;
    EXPECT_EQ(info(rids[i], TELVO_INFO_HTTP_VERSION), 20) << i;
    const Result got = result_of(rids[i]);
    EXPECT_EQ(got.code, 200) << i;
    EXPECT_EQ(got.body.size(), 256u * 1024) << i;
  }
  EXPECT_EQ(server.connections("/slow/", kLanes).size(), 1u);
}

// Bodies from empty to 64 MiB at once on one connection, each byte for
// byte, with its length known (BYTES_EXPECTED) before it ends.
TEST(Http2, BodiesOfEverySizeSideBySideAreExact) {
  SKIP_WITHOUT_HTTP2();
  NginxServer server;
  ASSERT_TRUE(server.started()) << server.error();
  // Around libcurl's 16 KiB pieces, HTTP/2's 16 KiB frames and its 64 KiB
  // first window, and far past libcurl's 32 MiB stream window.
  const std::vector<size_t> sizes = {
      0,     1,       16383,         16384,    16385,          65535,   65536,
      65537, 1 << 20, (1 << 20) + 1, 16 << 20, (16 << 20) + 3, 64 << 20};
  std::vector<int32_t> rids;
  for (size_t i = 0; i < sizes.size(); ++i) {
    server.add_file("size-" + std::to_string(i), pattern_bytes(sizes[i]));
    rids.push_back(submit_get(server.url("/files/size-" + std::to_string(i)),
                              lane(static_cast<int>(i % kLanes))));
  }
  for (size_t i = 0; i < sizes.size(); ++i) {
    ASSERT_EQ(wait_done(rids[i], 120s), kFinished) << sizes[i];
    EXPECT_EQ(info(rids[i], TELVO_INFO_BYTES_EXPECTED), static_cast<int64_t>(sizes[i]));
    EXPECT_EQ(info(rids[i], TELVO_INFO_HTTP_VERSION), 20);
    const Result got = result_of(rids[i]);
    EXPECT_EQ(got.code, 200) << sizes[i];
    EXPECT_TRUE(got.body == pattern_bytes(sizes[i]))
        << sizes[i] << " bytes expected, " << got.body.size() << " came";
  }
  EXPECT_EQ(server.connections("/files/", sizes.size()).size(), 1u);
}

// Header names as the server sent them: lower case over HTTP/2, as given
// over HTTP/1.1.
TEST(Http2, HeaderNamesAreLowerCaseOverHttp2) {
  SKIP_WITHOUT_NGINX();
  for (const bool http2 : {false, true}) {
    SKIP_HTTP2_HALF(http2);
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    NginxServer::Config config;
    config.http2 = http2;
    NginxServer server(config);
    ASSERT_TRUE(server.started()) << server.error();
    const Outcome got = fetch("GET", server.url("/headers"));
    ASSERT_EQ(got.status, kFinished);
    EXPECT_EQ(got.code, 200);
    EXPECT_EQ(got.body, "headers");
    const std::string line = http2 ? "x-mixed-case:Value\n" : "X-Mixed-Case:Value\n";
    EXPECT_NE(got.headers.find(line), std::string::npos) << got.headers;
    // Every name over HTTP/2, nginx's own among them, in lower case.
    size_t names = 0, upper = 0;
    for (size_t at = 0; at < got.headers.size(); at = got.headers.find('\n', at) + 1, ++names) {
      const size_t colon = got.headers.find(':', at);
      ASSERT_NE(colon, std::string::npos) << got.headers;
      for (size_t i = at; i < colon; ++i)
        upper += std::isupper(static_cast<unsigned char>(got.headers[i])) ? 1 : 0;
    }
    EXPECT_GE(names, 4u) << got.headers;
    if (http2)
      EXPECT_EQ(upper, 0u) << got.headers;
    else
      EXPECT_GT(upper, 0u) << got.headers;
  }
}

// A delete in the middle of one body resets its stream alone: the other
// lanes' bodies on the same connection come whole, and the connection
// stays the one.
TEST(Http2, DeleteMidBodyLeavesTheOtherStreamsWhole) {
  SKIP_WITHOUT_HTTP2();
  NginxServer server;
  ASSERT_TRUE(server.started()) << server.error();
  const size_t size = 2 << 20;  // 2 s at 1 MiB/s
  server.add_file("two", pattern_bytes(size));
  std::vector<int32_t> rids;
  for (int i = 0; i < 4; ++i) rids.push_back(submit_get(server.url("/slow/two"), lane(i)));
  ASSERT_TRUE(eventually([&] { return info(rids[0], TELVO_INFO_BYTES_RECEIVED) > 100000; }));
  ASSERT_EQ(telvo_get_request_status(rids[1]), kPending);  // still going: same connection
  telvo_delete_request(rids[0]);
  for (int i = 1; i < 4; ++i) {
    const Result got = result_of(rids[i], 60s);
    EXPECT_EQ(got.status, kFinished) << i << got.error;
    EXPECT_EQ(got.code, 200) << i;
    EXPECT_TRUE(got.body == pattern_bytes(size)) << i << ": " << got.body.size() << " bytes";
  }
  // Then one more request, on the same connection still.
  const Result after = result_of(submit_get(server.url("/headers"), lane(0)), 30s);
  EXPECT_EQ(after.code, 200);
  EXPECT_EQ(server.connections("/", 5).size(), 1u);
}

// A server that lets one stream open at a time on a connection: no lane's
// request fails for it, and each comes whole.
TEST(Http2, StreamLimitOfOneMakesLanesWaitNotFail) {
  SKIP_WITHOUT_HTTP2();
  NginxServer::Config config;
  config.max_concurrent_streams = 1;
  NginxServer server(config);
  ASSERT_TRUE(server.started()) << server.error();
  add_mixed(server);
  std::string first;
  EXPECT_EQ(failures_of_many(server, 200, first), 0) << first;
  // libcurl opens another connection for a stream the limit leaves no
  // room for (about one a lane), and keeps it for the lane's next requests.
  EXPECT_LT(server.connections("/", 200).size(), 100u);
}

// One stream paused for its window (the host does not take) holds no other
// stream of the connection: they all come whole meanwhile, and the paused
// one goes on, and comes whole, once the host takes.
TEST(Http2, PausedStreamDoesNotHoldTheConnection) {
  SKIP_WITHOUT_HTTP2();
  NginxServer server;
  ASSERT_TRUE(server.started()) << server.error();
  const size_t large = 48 << 20, other = 4 << 20;
  server.add_file("large", pattern_bytes(large));
  server.add_file("other", pattern_bytes(other));
  const int32_t paused = submit_get(server.url("/files/large"), lane(0, "window_bytes=65536"));
  ASSERT_TRUE(eventually([&] { return info(paused, TELVO_INFO_BYTES_RECEIVED) >= 65536; }));
  std::vector<int32_t> rids;
  for (int i = 1; i < 6; ++i) rids.push_back(submit_get(server.url("/files/other"), lane(i)));
  for (size_t i = 0; i < rids.size(); ++i) {
    const Result got = result_of(rids[i], 60s);
    EXPECT_EQ(got.status, kFinished) << i << got.error;
    EXPECT_TRUE(got.body == pattern_bytes(other)) << i << ": " << got.body.size() << " bytes";
  }
  // Still paused, near its window.
  EXPECT_EQ(telvo_get_request_status(paused), kPending);
  EXPECT_LT(info(paused, TELVO_INFO_BYTES_RECEIVED), int64_t{1} << 20);
  // Taken to its end, in order. The body comes a window at a time, each
  // after a take and the worker's resume: some 700 of them, which on a
  // loaded machine (under Wine most of all) take well over a minute. A
  // stall is a stretch without a byte, not a slow whole.
  std::string body;
  std::vector<char> buffer(1 << 20);
  const auto start = std::chrono::steady_clock::now();
  auto last_byte = start;
  auto now = start;
  while (body.size() < large && now - last_byte < 30s && now - start < 300s) {
    const int64_t n = telvo_take_response_data(paused, buffer.data(), buffer.size());
    ASSERT_GE(n, 0);
    now = std::chrono::steady_clock::now();
    if (n == 0)
      std::this_thread::sleep_for(1ms);
    else
      last_byte = now;
    body.append(buffer.data(), static_cast<size_t>(n));
  }
  EXPECT_EQ(wait_done(paused, 30s), kFinished);
  EXPECT_EQ(telvo_get_https_response_code(paused), 200);
  EXPECT_TRUE(body == pattern_bytes(large))
      << body.size() << " bytes taken, none in the last "
      << std::chrono::duration_cast<std::chrono::seconds>(now - last_byte).count() << " s";
  telvo_delete_request(paused);
  EXPECT_EQ(server.connections("/files/", 6).size(), 1u);
}

}  // namespace
}  // namespace telvo_test
