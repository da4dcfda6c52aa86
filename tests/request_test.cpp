/*
 * Checks the plain-text helpers around a request: splitting header text into lines, building a
 * record from the caller's texts, copying response headers out, and sorting methods into kinds. No
 * transfer is run; each test compares direct results with literal values.
 */
#include "request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transfer.h"

namespace telvo {
namespace {

using Lines = std::vector<std::string>;

// A line feed ends a line rather than separating two, so a final one adds no empty line, while one
// at the start or after another yields an empty line. Carriage returns stay in the text.
TEST(SplitLines, FollowsLineFeedsOnly) {
  const struct {
    std::string text;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"A: 1\nB: 2", {"A: 1", "B: 2"}},
      {"A: 1\nB: 2\n", {"A: 1", "B: 2"}},
      {"\n", {""}},
      {"A\n\nB", {"A", "", "B"}},
      {"\nA", {"", "A"}},
      {"A: 1\r\nB: 2\r\n", {"A: 1\r", "B: 2\r"}},
      {"   \nno colon here\n", {"   ", "no colon here"}},
      {"A\r\rB", {"A\r\rB"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.text), c.lines) << c.text;
}

TEST(BuildRequest, StoresTextsUnchangedAndQueues) {
  // The header text has two line feeds: the first ends "X: 1\r" and the second ends an empty line,
  // and both lines are kept.
  auto request = build_request("post", "not even a url", "X: 1\r\n\n", "a=1");
  EXPECT_EQ(request->rid, 0);
  EXPECT_EQ(request->load_status(), RequestStatus::Queued);
  EXPECT_EQ(request->method, "post");
  EXPECT_EQ(request->url, "not even a url");
  EXPECT_EQ(request->headers, (Lines{"X: 1\r", ""}));
  EXPECT_EQ(request->body, "a=1");
  EXPECT_EQ(request->response_code, 0);
  EXPECT_TRUE(request->response_headers.empty());
  EXPECT_EQ(request->data, nullptr);
  EXPECT_EQ(request->data_size, 0u);
}

TEST(HeaderText, EveryLineEndsInLineFeed) {
  Request request;
  EXPECT_EQ(request.header_text_size(), 0u);
  request.response_headers = "A:1\nB:2\n";
  ASSERT_EQ(request.header_text_size(), 8u);
  // One byte longer than the 8 bytes of header text: the last '#' must survive, which shows that
  // the copy writes no terminating zero.
  std::string out(9, '#');
  request.copy_header_text(out.data());
  EXPECT_EQ(out, "A:1\nB:2\n#");
}

// Default covers GET and also every text that is not accepted as a token: empty, lower or mixed
// case, or containing a space, a line break or a digit. A hyphen or underscore is accepted between
// letters, as in M-SEARCH, but a leading hyphen is not.
TEST(ClassifyMethod, OnlyPlainUpperCaseTokensReachTheRequestLine) {
  const struct {
    const char* method;
    MethodKind kind;
  } cases[] = {
      {"GET", MethodKind::Default},     {"POST", MethodKind::Post},
      {"HEAD", MethodKind::Head},       {"PUT", MethodKind::Custom},
      {"DELETE", MethodKind::Custom},   {"PATCH", MethodKind::Custom},
      {"M-SEARCH", MethodKind::Custom}, {"X_Y", MethodKind::Custom},
      {"", MethodKind::Default},        {"post", MethodKind::Default},
      {"Post", MethodKind::Default},    {"POST ", MethodKind::Default},
      {" POST", MethodKind::Default},   {"GET / HTTP/1.1\r\nX:", MethodKind::Default},
      {"-POST", MethodKind::Default},   {"P0ST", MethodKind::Default},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_method(c.method), c.kind) << c.method;
}

}  // namespace
}  // namespace telvo
