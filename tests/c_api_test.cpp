// The exported accessors and request functions as a host sees them:
// sentinels, the strict buffer rules, and the lines on standard error.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <telvo/telvo.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "host.h"

namespace telvo_test {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Makes real requests to the test server and compares return values, the exact bytes left in the
// caller's buffer and the exact text on standard error. A typical test creates a request, waits
// for it, reads it through the accessors and deletes it by id; finished_request does the first two
// steps. Buffers are filled with this character beforehand, so a byte written where none should be
// shows up. The tests share one server and one library state in the process, which is why the ids
// and captured output depend on no other request running at the same time.
constexpr char kUntouched = '#';

// Compared with the whole captured output, so the wording, the id and the line feed must match
// exactly and no second line may appear.
std::string too_small_body_line(int32_t rid) {
  return "telvo: ERROR: response data for rid:" + std::to_string(rid) +
         " does not fit in provided buffer\n";
}

std::string too_small_headers_line(int32_t rid) {
  return "telvo: ERROR: headers for request " + std::to_string(rid) +
         " do not fit in the buffer provided\n";
}

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. The
// id therefore comes back even when the wait fails, and the caller has to delete it.
int32_t finished_request(const std::string& path) {
  const int32_t rid = telvo_create_request_https("GET", server().url(path).c_str(), "", "");
  EXPECT_EQ(wait_done(rid), kFinished) << path;
  return rid;
}

TEST(Sentinels, RidsWithoutRecordWriteNothing) {
  const int32_t deleted = finished_request("/hello");
  telvo_delete_request(deleted);
  telvo_delete_request(deleted);  // a second delete does nothing
  // Zero, a negative id, both ends of the range and an id that was valid until its deletion must
  // all be treated alike.
  for (int32_t rid : {0, -1, INT_MIN, INT_MAX, deleted}) {
    std::string buffer(16, kUntouched);
    CaptureStderr();
    EXPECT_EQ(telvo_get_request_status(rid), kNotAvailable) << rid;
    EXPECT_EQ(telvo_get_https_response_code(rid), -3) << rid;
    // The header call returns an unsigned length and so reports a missing record as 0, while the
    // body call can answer -1.
    EXPECT_EQ(telvo_get_https_response_headers(rid, buffer.data(), buffer.size()), 0u) << rid;
    EXPECT_EQ(telvo_get_https_response_data(rid, nullptr, buffer.data(), buffer.size()), -1) << rid;
    // Sits inside the capture: deleting an unknown id must be as silent as reading one.
    telvo_delete_request(rid);
    EXPECT_EQ(GetCapturedStderr(), "") << rid;
    EXPECT_EQ(buffer, std::string(16, kUntouched)) << rid;
  }
}

TEST(BodyCopy, CopiesOnlyWhenStrictlySmallerAndAddsNul) {
  const size_t n = 16;
  const int32_t rid = finished_request("/bytes/16");
  const std::string body = pattern_bytes(n);
  // With a 16-byte body, sizes 0, 15 and 16 are refused and 17 and 18 accepted, because the NUL
  // needs one byte beyond the body.
  const struct {
    size_t size;
    bool copies;
  } cases[] = {{0, false}, {n - 1, false}, {n, false}, {n + 1, true}, {n + 2, true}};
  for (const auto& c : cases) {
    // Holds 20 bytes whatever size is passed on, so a write slightly beyond the stated size lands
    // in owned memory and is caught by the comparison.
    std::string buffer(n + 4, kUntouched);
    CaptureStderr();
    const int64_t result =
        telvo_get_https_response_data(rid, nullptr, c.size ? buffer.data() : nullptr, c.size);
    const std::string err = GetCapturedStderr();
    if (c.copies) {
      EXPECT_EQ(result, static_cast<int64_t>(n)) << c.size;
      EXPECT_EQ(buffer.substr(0, n), body);
      EXPECT_EQ(buffer[n], '\0');
      // Bytes 17 to 19 keep their fill: the copy ends at the NUL even when the stated size leaves
      // room.
      EXPECT_EQ(buffer.substr(n + 1), std::string(3, kUntouched)) << c.size;
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(result, 0) << c.size;
      EXPECT_EQ(buffer, std::string(n + 4, kUntouched)) << c.size;
      EXPECT_EQ(err, too_small_body_line(rid)) << c.size;
    }
  }
  telvo_delete_request(rid);
}

TEST(HeaderCopy, CopiesOnlyWhenStrictlySmallerWithoutTerminator) {
  const int32_t rid = finished_request("/hello");
  // The header text is read first because the sizes to try are derived from its real length.
  const std::string text = headers_of(rid);
  const size_t length = text.size();
  ASSERT_GT(length, 0u);
  // A size equal to the length is refused here too, although no terminator is written; one spare
  // byte is required all the same.
  const struct {
    size_t size;
    bool copies;
  } cases[] = {{0, false}, {length - 1, false}, {length, false}, {length + 1, true}};
  for (const auto& c : cases) {
    std::string buffer(length + 2, kUntouched);
    CaptureStderr();
    const uint64_t result =
        telvo_get_https_response_headers(rid, c.size ? buffer.data() : nullptr, c.size);
    const std::string err = GetCapturedStderr();
    if (c.copies) {
      EXPECT_EQ(result, length);
      EXPECT_EQ(buffer.substr(0, length), text);
      EXPECT_EQ(buffer.substr(length), std::string(2, kUntouched));  // no NUL
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(result, 0u) << c.size;
      EXPECT_EQ(buffer, std::string(length + 2, kUntouched)) << c.size;
      EXPECT_EQ(err, too_small_headers_line(rid)) << c.size;
    }
  }
  telvo_delete_request(rid);
}

TEST(HeaderCopy, LinesAreNameColonValueEachEndingInLineFeed) {
  const Outcome got = fetch("GET", server().url("/hello"));
  ASSERT_EQ(got.status, kFinished);
  EXPECT_NE(got.headers.find("X-Custom:abc\n"), std::string::npos) << got.headers;
  EXPECT_NE(got.headers.find("Content-Type:text/plain\n"), std::string::npos) << got.headers;
  EXPECT_NE(got.headers.find("Content-Length:11\n"), std::string::npos) << got.headers;
  EXPECT_EQ(got.headers.find("HTTP/"), std::string::npos) << "no status line";
  // Searches the whole text, so a header value that itself held a colon and a space would fail
  // this as well.
  EXPECT_EQ(got.headers.find(": "), std::string::npos) << got.headers;
  // Must stop the test here, since back() on an empty string is undefined.
  ASSERT_FALSE(got.headers.empty());
  EXPECT_EQ(got.headers.back(), '\n');
  EXPECT_EQ(got.headers.find("\r"), std::string::npos);
}

TEST(BodyCopy, NulBytesAndEmptyBodies) {
  const Outcome nul = fetch("GET", server().url("/nul"));
  EXPECT_EQ(nul.status, kFinished);
  // Both sides are std::string, so the comparison covers bytes after an embedded zero instead of
  // ending there.
  EXPECT_EQ(nul.body, nul_body());

  // No NUL either, as the header and the README say.
  const int32_t empty = finished_request("/empty");
  std::string buffer(4, kUntouched);
  EXPECT_EQ(telvo_get_https_response_data(empty, nullptr, buffer.data(), buffer.size()), 0);
  EXPECT_EQ(buffer, std::string(4, kUntouched));
  CaptureStderr();
  // Size 0 is not larger than a length of 0, so even an empty body is reported as not fitting. The
  // result is 0 as in the read above; only the line on standard error tells the two apart.
  EXPECT_EQ(telvo_get_https_response_data(empty, nullptr, nullptr, 0), 0);
  EXPECT_EQ(GetCapturedStderr(), too_small_body_line(empty));
  EXPECT_EQ(telvo_get_https_response_code(empty), 200);
  telvo_delete_request(empty);

  // Replies that carry no body byte whatever they announce: nothing was
  // stored, so nothing is written, not even the NUL.
  const struct {
    const char* method;
    const char* path;
    int32_t code;
  } bodiless[] = {{"HEAD", "/hello", 200}, {"GET", "/status/204", 204}};
  for (const auto& c : bodiless) {
    const int32_t rid = telvo_create_request_https(c.method, server().url(c.path).c_str(), "", "");
    ASSERT_EQ(wait_done(rid), kFinished) << c.method << " " << c.path;
    EXPECT_EQ(telvo_get_https_response_code(rid), c.code) << c.path;
    std::string untouched(4, kUntouched);
    CaptureStderr();
    EXPECT_EQ(telvo_get_https_response_data(rid, nullptr, untouched.data(), untouched.size()), 0);
    EXPECT_EQ(GetCapturedStderr(), "") << c.path;
    EXPECT_EQ(untouched, std::string(4, kUntouched)) << c.method << " " << c.path;
    telvo_delete_request(rid);
  }
}

// Bodies of up to 64 KiB are copied out under the registry lock, longer
// ones holding a reference: both ways, from threads that read at once.
class ReadsOfABody : public ::testing::TestWithParam<size_t> {};

TEST_P(ReadsOfABody, RepeatableFromManyThreadsAndUnaffectedByDeleteHttpsResponse) {
  const size_t size = GetParam();
  const int32_t rid = finished_request("/bytes/" + std::to_string(size));
  const std::string body = body_of(rid);
  const std::string headers = headers_of(rid);
  ASSERT_EQ(body, pattern_bytes(size));
  // Takes no id, and the reads that follow show that it leaves this request's body, headers and
  // code in place.
  telvo_delete_https_response();
  std::vector<std::thread> readers;
  // The threads only count, up to 800 reads in total, and the verdict is given once after they
  // have joined.
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      // One byte more than the body is the smallest size the strict rule accepts.
      std::vector<char> buffer(size + 1);
      for (int i = 0; i < 200; ++i) {
        const int64_t n = telvo_get_https_response_data(rid, nullptr, buffer.data(), buffer.size());
        if (n != static_cast<int64_t>(size) || std::string_view(buffer.data(), size) != body ||
            buffer[size] != '\0' || headers_of(rid) != headers ||
            telvo_get_https_response_code(rid) != 200 || telvo_get_request_status(rid) != 0)
          ++mismatches;
        // Called by each thread while the others may be in the middle of a copy, so a record
        // dropped here would show as a mismatch.
        telvo_delete_https_response();
      }
    });
  }
  // The lambdas hold references to locals of this test, and the request is deleted below, so the
  // threads must have ended first.
  for (auto& r : readers) r.join();
  EXPECT_EQ(mismatches.load(), 0);
  telvo_delete_request(rid);
  std::string buffer(8, kUntouched);
  EXPECT_EQ(telvo_get_https_response_data(rid, nullptr, buffer.data(), buffer.size()), -1);
  EXPECT_EQ(telvo_get_https_response_code(rid), -3);
}

// 65536 and 65537 lie on either side of the 64 KiB limit, so both ways of copying are tested right
// at the switch.
INSTANTIATE_TEST_SUITE_P(BodySizes, ReadsOfABody,
                         ::testing::Values(3000, 64 * 1024, 64 * 1024 + 1, 300000));

TEST(Reads, PendingRequestAnswersAsQueued) {
  const int32_t rid = telvo_create_request_https("GET", server().url("/stall").c_str(), "", "");
  // Once the server has seen the request, it is certainly under way and still unanswered while the
  // reads below run.
  ASSERT_TRUE(server().wait_for("/stall", 5s));
  std::string buffer(8, kUntouched);
  EXPECT_EQ(telvo_get_request_status(rid), kPending);
  // A pending request answers 0, which keeps it apart from the -3 of an id without a record.
  EXPECT_EQ(telvo_get_https_response_code(rid), 0);
  EXPECT_EQ(telvo_get_https_response_headers(rid, buffer.data(), buffer.size()), 0u);
  EXPECT_EQ(telvo_get_https_response_data(rid, nullptr, buffer.data(), buffer.size()), 0);
  EXPECT_EQ(buffer, std::string(8, kUntouched));
  // Size 0: no header text to copy writes nothing, but a body always needs
  // room for its NUL.
  CaptureStderr();
  EXPECT_EQ(telvo_get_https_response_headers(rid, nullptr, 0), 0u);
  EXPECT_EQ(telvo_get_https_response_data(rid, nullptr, nullptr, 0), 0);
  // One line for two calls: the header read with size 0 adds nothing.
  EXPECT_EQ(GetCapturedStderr(), too_small_body_line(rid));
  // Deletes the request while its transfer is still open, and only then lets the server go on.
  telvo_delete_request(rid);
  server().release_stalls();
}

TEST(Create, NullAndEmptyTextsAreAccepted) {
  const int32_t rid = telvo_create_request_https(nullptr, nullptr, nullptr, nullptr);
  // Even a null URL gets an id; the failure arrives later through the status, with the libcurl
  // error as the response code.
  ASSERT_GT(rid, 0);
  EXPECT_EQ(wait_done(rid), kNotAvailable);
  EXPECT_EQ(telvo_get_https_response_code(rid), CURLE_URL_MALFORMAT);
  telvo_delete_request(rid);

  const std::string url = server().url("/echo");
  const int32_t empty = telvo_create_request_https("", url.c_str(), "", "");
  // The failed and deleted request has used up its id, so the next one counts on from it.
  EXPECT_EQ(empty, rid + 1);
  EXPECT_EQ(wait_done(empty), kFinished);
  telvo_delete_request(empty);
}

TEST(Create, HostMayReuseItsStringsAtOnce) {
  std::string url = server().url("/bytes/5");
  std::string headers = "X-Kept: yes";
  std::string body = "payload";
  const int32_t rid = telvo_create_request_https("POST", url.data(), headers.data(), body.data());
  // Overwrites the same number of characters, so the pointers handed over now lead to z's. Had the
  // library kept them instead of copying, the server would see z's in the header and body checked
  // below.
  url.assign(url.size(), 'z');
  headers.assign(headers.size(), 'z');
  body.assign(body.size(), 'z');
  ASSERT_EQ(wait_done(rid), kFinished);
  EXPECT_EQ(body_of(rid), pattern_bytes(5));
  telvo_delete_request(rid);
  // Read after the request has finished; back() picks the latest one recorded for this path.
  const auto seen = server().received("/bytes/5");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().header("X-Kept"), "yes");
  EXPECT_EQ(seen.back().body, "payload");
}

TEST(Lifecycle, InfoLinesAndFreshHandle) {
  CaptureStderr();
  telvo_shutdown();
  telvo_shutdown();  // no handle: only the global clean-up again
  EXPECT_EQ(telvo_init_service(), 1);
  EXPECT_EQ(GetCapturedStderr(),
            "telvo: INFO: shutting down\ntelvo: INFO: shutting down\n"
            "telvo: INFO: initializing...\n");
  CaptureStderr();
  // Replacing a live handle logs only the initializing line, with no shutting down line before it.
  EXPECT_EQ(telvo_init_service(), 1);  // replaces (and cleans up) the handle
  telvo_shutdown();
  EXPECT_EQ(telvo_init_service(), 1);
  EXPECT_EQ(GetCapturedStderr(),
            "telvo: INFO: initializing...\ntelvo: INFO: shutting down\n"
            "telvo: INFO: initializing...\n");
  // A full request shows that the handle made after these restarts really works, which the log
  // lines alone cannot.
  EXPECT_EQ(fetch("GET", server().url("/hello")).code, 200);
  telvo_shutdown();  // pairs with the extra init above
}

}  // namespace
}  // namespace telvo_test
