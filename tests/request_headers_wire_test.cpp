// What reaches the server when a host's header lines try to frame the
// request themselves, and when there are very many of them. Each framing
// case has a server of its own, so that its requests share one fresh
// kept-alive connection, where a length that disagrees with the body
// would hand later requests the wrong responses.
#include <gtest/gtest.h>
#include <telvo/telvo.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host.h"
#include "strict_server.h"

namespace telvo_test {
namespace {

struct FramingCase {
  const char* what;
  const char* method;
  std::string headers;
  std::string body;
  std::string wire_body;       // the body the server must read
  const char* content_length;  // the one Content-Length it must see; null: none
  bool chunked;                // it must see Transfer-Encoding: chunked
};

// Sends the case's request and two GETs after it: every request must get
// its own reply, and the server must have read exactly these three, all on
// one connection.
void check_on_one_connection(const FramingCase& c) {
  SCOPED_TRACE(c.what);
  StrictServer own;
  const struct {
    std::string method, path;
    Outcome got;
  } sent[] = {{c.method, "/first", fetch(c.method, own.url("/first"), c.headers, c.body)},
              {"GET", "/second", fetch("GET", own.url("/second"))},
              {"GET", "/third", fetch("GET", own.url("/third"))}};
  for (const auto& r : sent) {
    EXPECT_EQ(r.got.status, kFinished) << r.path;
    EXPECT_EQ(r.got.code, 200) << r.path;
    EXPECT_EQ(r.got.body, r.method == "HEAD" ? "" : reply_to(r.method, r.path)) << r.path;
  }

  const std::vector<ReadRequest> seen = own.received();
  std::vector<std::string> read;
  for (const ReadRequest& r : seen) read.push_back(r.method + " " + r.path);
  EXPECT_EQ(read, (std::vector<std::string>{std::string(c.method) + " /first", "GET /second",
                                            "GET /third"}));
  if (seen.empty()) return;
  for (const ReadRequest& r : seen) EXPECT_EQ(r.connection, 1) << r.method << " " << r.path;
  const ReadRequest& framed = seen.front();
  EXPECT_EQ(framed.body, c.wire_body);
  EXPECT_EQ(framed.values("Content-Length"), c.content_length != nullptr
                                                 ? std::vector<std::string>{c.content_length}
                                                 : std::vector<std::string>{});
  EXPECT_EQ(framed.values("Transfer-Encoding"),
            c.chunked ? std::vector<std::string>{"chunked"} : std::vector<std::string>{});
}

TEST(Framing, HostLinesCannotDesynchroniseTheConnection) {
  const std::string smuggled =
      "ab"
      "GET /smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string smuggled_length = std::to_string(smuggled.size());
  const FramingCase cases[] = {
      // "naïve café!": 11 characters, 13 bytes in UTF-8.
      {"characters counted instead of bytes", "POST",
       "Content-Type: text/plain; charset=utf-8\nContent-Length: 11", "na\xc3\xafve caf\xc3\xa9!",
       "na\xc3\xafve caf\xc3\xa9!", "13", false},
      {"a request smuggled after a short length", "POST", "Content-Length: 2", smuggled, smuggled,
       smuggled_length.c_str(), false},
      {"a length beyond the body", "POST", "Content-Length: 10", "abc", "abc", "3", false},
      {"a length on a GET", "GET", "Content-Length: 5", "", "", "0", false},
      {"a length on a HEAD", "HEAD", "Content-Length: 5", "", "", "0", false},
      {"a length on a DELETE without body", "DELETE", "Content-Length: 7\r\n", "", "", "0", false},
      {"libcurl's own length removed", "POST", "Content-Length:", "abc", "abc", "3", false},
      {"an empty length", "POST", "Content-Length;", "abc", "abc", "3", false},
      {"the name ended by a semicolon", "POST", "Content-Length;x: 1", "abc", "abc", "3", false},
      {"blanks and case", "PUT", " content-LENGTH\t : 1", "abc", "abc", "3", false},
      {"two lengths", "POST", "Content-Length: 3\nX-A: 1\ncontent-length: 4", "abc", "abc", "3",
       false},
      {"chunked on a GET", "GET", "Transfer-Encoding: chunked", "", "", nullptr, false},
      {"chunked and another coding", "POST", "Transfer-Encoding: gzip, chunked", "abc", "abc", "3",
       false},
      {"another coding", "POST", "Transfer-Encoding: gzip", "abc", "abc", "3", false},
      {"chunked with a length", "POST", "Content-Length: 2\nTransfer-Encoding: chunked", "abc",
       "abc", nullptr, true},
      {"chunked written with blanks", "PUT", "transfer-encoding :  Chunked \r\n", "abc", "abc",
       nullptr, true},
  };
  for (const auto& c : cases) check_on_one_connection(c);
}

TEST(Framing, WhatWorkedIsKept) {
  const std::string large = pattern_bytes(200000);  // sent apart from the header block
  const FramingCase cases[] = {
      {"chunked on a POST", "POST", "Transfer-Encoding: chunked", "abc", "abc", nullptr, true},
      {"chunked on an empty POST", "POST", "Transfer-Encoding: chunked", "", "", nullptr, true},
      {"chunked on a large PUT", "PUT",
       "Content-Type: application/octet-stream\nTransfer-Encoding: chunked", large, large, nullptr,
       true},
      {"a length equal to the body", "POST", "Content-Length: 3", "abc", "abc", "3", false},
      {"a length of 0 on a PUT without body", "PUT", "Content-Length: 0", "", "", "0", false},
      {"no framing lines", "PATCH", "X-A: 1", "abc", "abc", "3", false},
  };
  for (const auto& c : cases) check_on_one_connection(c);
}

std::string numbered_lines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "X-Line: " + std::to_string(i) + "\n";
  return text;
}

TEST(ManyHeaderLines, ReachTheServerInOrder) {
  constexpr int kLines = 20000;
  StrictServer own;
  const Outcome got = fetch("POST", own.url("/many"), numbered_lines(kLines), "body");
  EXPECT_EQ(got.code, 200);
  const std::vector<ReadRequest> seen = own.received();
  ASSERT_EQ(seen.size(), 1u);
  const std::vector<std::string> values = seen.front().values("X-Line");
  ASSERT_EQ(values.size(), size_t{kLines});
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(values[i], std::to_string(i));
  EXPECT_EQ(seen.front().body, "body");
}

TEST(ManyHeaderLines, DeleteWhileTheyAreBuiltFreesTheWorker) {
  StrictServer own;
  const std::string many = numbered_lines(200000);
  const int32_t big = telvo_create_request_https("GET", own.url("/big").c_str(), many.c_str(), "");
  const int32_t next = telvo_create_request_https("GET", own.url("/next").c_str(), "", "");
  ASSERT_GT(big, 0);
  ASSERT_GT(next, 0);
  // By now the worker has taken up the big one.
  std::this_thread::sleep_for(200ms);
  const auto deleted = std::chrono::steady_clock::now();
  telvo_delete_request(big);
  EXPECT_EQ(wait_done(next, 20s), kFinished);
  EXPECT_LT(std::chrono::steady_clock::now() - deleted, 5s);
  EXPECT_EQ(body_of(next), reply_to("GET", "/next"));
  telvo_delete_request(next);
}

}  // namespace
}  // namespace telvo_test
