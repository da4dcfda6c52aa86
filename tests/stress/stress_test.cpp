// Host threads call the interface in random mixes, for a bounded time,
// against endpoints that answer, fail and stall in every way the tests'
// servers can; the library's promises are checked all along:
//
//  - rids are unique and increase, per thread and across threads;
//  - a finished request's code, header text and body are exactly what its
//    endpoint sends; a failed one carries the libcurl code of its failure;
//  - no request reaches a server twice, and servers see requests in rid
//    order; a request deleted while queued never reaches one;
//  - the buffer rules hold at the exact boundaries, and standard error gets
//    exactly the lines the calls made warrant;
//  - through the extension (telvo_ext.h): binary bodies arrive whole,
//    deadlines and response caps fail as they must, the state agrees with
//    the status, progress figures polled during transfers never decrease,
//    and the sizes reported are those the copies give;
//  - nothing crashes, and nothing hangs: every request ends in bounded time.
//
//   stress_test [--seconds S] [--threads N] [--seed X]
//
// Run inside run_isolated.sh it also uses an unresolvable host and an
// HTTPS server whose certificate verifies.
#include <curl/curl.h>
#include <telvo/telvo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "telvo/telvo_ext.h"
#include "test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using telvo_test::nul_body;
using telvo_test::pattern_bytes;
using telvo_test::TestServer;

constexpr int32_t kFinished = 0;
constexpr int32_t kPending = 1;
constexpr int32_t kNotAvailable = 9201;
constexpr char kUntouched = '#';
// Every request ends within this long after it was submitted, even behind
// a full queue of large bodies and stalls on a slow sanitizer build.
constexpr auto kRequestLimit = 120s;
constexpr size_t kMaxOutstanding = 6;  // per thread
// Lines of the many-header-lines endpoint, and a buffer that holds them all.
constexpr int kManyHeaderLines = 2000;
constexpr uint64_t kHeaderProbe = 1 << 16;

// ---------------------------------------------------------------------------
// Reporting: failures go straight to file descriptor 2, which the library's
// diagnostics no longer reach (see Diagnostics).

std::atomic<int> failures{0};
std::mutex report_lock;

[[gnu::format(printf, 1, 2)]] void failure(const char* format, ...) {
  if (failures.fetch_add(1) >= 50) return;  // the first ones tell the story
  std::lock_guard<std::mutex> hold(report_lock);
  va_list args;
  va_start(args, format);
  dprintf(STDERR_FILENO, "stress: FAILED: ");
  vdprintf(STDERR_FILENO, format, args);
  dprintf(STDERR_FILENO, "\n");
  va_end(args);
}

std::string printable(std::string_view text, size_t limit = 120) {
  std::string out;
  for (char c : text.substr(0, limit)) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (static_cast<unsigned char>(c) < 32) {
      out += "\\x" + std::to_string(static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  if (text.size() > limit) out += "...(" + std::to_string(text.size()) + " bytes)";
  return out;
}

// ---------------------------------------------------------------------------
// The library's diagnostics. The C stream `stderr` (not the descriptor) is
// replaced by one that checks every line: only the five lines of the
// interface may appear, and the "does not fit" lines exactly as often as
// the calls made warrant.

class Diagnostics {
 public:
  void install() {
    cookie_io_functions_t io{};
    io.write = [](void* self, const char* data, size_t size) -> ssize_t {
      static_cast<Diagnostics*>(self)->take(std::string_view(data, size));
      return static_cast<ssize_t>(size);
    };
    FILE* checked = fopencookie(this, "w", io);
    if (checked == nullptr) std::abort();
    setvbuf(checked, nullptr, _IOLBF, 1 << 16);
    stderr = checked;  // glibc's standard streams are assignable variables
  }

  std::atomic<long> init{0}, shutdown{0}, perform_failed{0}, headers_too_small{0},
      data_too_small{0};

 private:
  void take(std::string_view bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    partial_.append(bytes);
    size_t end;
    while ((end = partial_.find('\n')) != std::string::npos) {
      line(partial_.substr(0, end));
      partial_.erase(0, end + 1);
    }
  }

  static bool matches_rid_line(const std::string& text, const char* before, const char* after) {
    const size_t b = std::strlen(before), a = std::strlen(after);
    if (text.size() <= b + a || text.compare(0, b, before) != 0 ||
        text.compare(text.size() - a, a, after) != 0)
      return false;
    const std::string rid = text.substr(b, text.size() - a - b);
    return rid.find_first_not_of("-0123456789") == std::string::npos;
  }

  void line(const std::string& text) {
    if (blank_due_) {
      blank_due_ = false;
      if (!text.empty())
        failure("perform failure line not followed by a blank line");
      else
        return;
    }
    if (text == "telvo: INFO: initializing...") {
      ++init;
    } else if (text == "telvo: INFO: shutting down") {
      ++shutdown;
    } else if (text.rfind("telvo: ERROR: curl_easy_perform() failed: ", 0) == 0 &&
               text.size() > 42) {
      ++perform_failed;
      blank_due_ = true;
    } else if (matches_rid_line(text, "telvo: ERROR: headers for request ",
                                " do not fit in the buffer provided")) {
      ++headers_too_small;
    } else if (matches_rid_line(text, "telvo: ERROR: response data for rid:",
                                " does not fit in provided buffer")) {
      ++data_too_small;
    } else {
      failure("unexpected line on standard error: \"%s\"", printable(text).c_str());
    }
  }

  std::mutex lock_;
  std::string partial_;
  bool blank_due_ = false;
};

Diagnostics diagnostics;

// ---------------------------------------------------------------------------
// Endpoints and what each must give back.

struct Expect {
  int32_t status = kFinished;
  int32_t code = 200;
  std::string body;
  // Finished requests: the header text is these lines plus the server's
  // connection line, in the server's (sorted) order; failed ones have none.
  std::vector<std::string> header_lines;
};

struct Plan {
  std::string what;  // for reports
  std::string method;
  bool null_method = false;
  std::string url;
  std::string headers;  // the token line is added on submission
  std::string body;
  Expect expect;
  TestServer* server = nullptr;  // where it is logged, if it gets there
  bool arrives = true;           // performed to its end, that server logs it
  std::string wire_method;       // what that server must see
  std::string wire_body;
  bool check_wire_body = false;
  bool via_ex = false;  // submitted with telvo_create_request_ex
  const char* options = nullptr;
  size_t many_lines = 0;  // X-Many lines that server must see
};

struct Servers {
  TestServer http;
  std::unique_ptr<TestServer> https;        // certificate for 127.0.0.1
  std::unique_ptr<TestServer> https_wrong;  // certificate for another name
  std::string refused;
  bool isolated = std::getenv("TELVO_TEST_ISOLATED") != nullptr;

  Servers() {
    const std::string dir = TELVO_TEST_CERT_DIR;
    https = std::make_unique<TestServer>(TestServer::Scheme::Https, dir + "/server.pem",
                                         dir + "/server.key");
    https_wrong = std::make_unique<TestServer>(TestServer::Scheme::Https, dir + "/other.pem",
                                               dir + "/other.key");
    refused = "http://127.0.0.1:" + std::to_string(telvo_test::refused_port()) + "/";
  }
};

Servers* servers = nullptr;

Expect finished(int32_t code, std::string body, std::string type,
                std::vector<std::string> extra = {}, std::optional<size_t> length = {}) {
  Expect e;
  e.status = kFinished;
  e.code = code;
  e.header_lines = std::move(extra);
  e.header_lines.push_back("Content-Length:" + std::to_string(length.value_or(body.size())));
  e.header_lines.push_back("Content-Type:" + type);
  e.body = std::move(body);
  return e;
}

Expect failed(int32_t code, std::string body = "") {
  Expect e;
  e.status = kNotAvailable;
  e.code = code;
  e.body = std::move(body);
  return e;
}

// The two texts a finished request may carry: the connection line is
// "Keep-Alive" unless the server closes the connection after this reply.
std::vector<std::string> header_texts(const Expect& e) {
  std::vector<std::string> texts;
  for (const char* connection : {"Keep-Alive:timeout=1, max=5", "Connection:close"}) {
    std::vector<std::string> lines = e.header_lines;
    lines.push_back(connection);
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    texts.push_back(text);
  }
  return texts;
}

using Rng = std::mt19937_64;

size_t pick(Rng& rng, size_t n) { return static_cast<size_t>(rng() % n); }

std::string random_text(Rng& rng, size_t max) {
  std::string text(pick(rng, max + 1), ' ');
  for (char& c : text) c = static_cast<char>('!' + pick(rng, 94));
  return text;
}

std::string random_bytes(Rng& rng, size_t max) {
  std::string bytes(pick(rng, max + 1), '\0');
  for (char& c : bytes) c = static_cast<char>(pick(rng, 4) == 0 ? 0 : pick(rng, 256));
  return bytes;
}

Plan plan_request(Rng& rng) {
  Servers& s = *servers;
  Plan p;
  p.method = "GET";
  p.server = &s.http;
  p.wire_method = "GET";
  // Half of the plain requests go through telvo_create_request_ex, which
  // must behave exactly as the nine's call.
  p.via_ex = pick(rng, 2) == 0;
  if (p.via_ex && pick(rng, 2)) p.options = pick(rng, 2) ? "" : " \n";
  static const size_t kSizes[] = {0,     1,     15,    16,     17,      1000,   16383,
                                  16384, 16385, 65536, 100000, 1 << 20, 3 << 20};
  const size_t roll = pick(rng, 110);
  if (roll >= 100) {
    // What only the extension can do.
    p.via_ex = true;
    if (roll < 105) {
      p.method = pick(rng, 2) ? "POST" : "PUT";
      p.what = "binary " + p.method;
      p.url = s.http.url("/echo");
      p.body = random_bytes(rng, 3000);
      p.wire_method = p.method;
      p.check_wire_body = true;
      p.wire_body = p.body;
      p.expect = finished(200, "ok", "text/plain");
    } else if (roll < 108) {
      // The server holds its reply past the deadline. The deadline may
      // fire before the request is sent on a loaded machine: it need not
      // arrive.
      p.what = "deadline";
      p.url = s.http.url("/delay/200");
      p.options = "timeout_ms=20";
      p.arrives = false;
      p.expect = failed(CURLE_OPERATION_TIMEDOUT);
    } else {
      const size_t n = 1000 + pick(rng, 100000);
      p.what = "capped " + std::to_string(n);
      p.url = s.http.url("/bytes/" + std::to_string(n));
      p.options = "max_response_bytes=999";
      p.expect = failed(CURLE_FILESIZE_EXCEEDED);  // announced: nothing is kept
    }
  } else if (roll < 12) {
    p.what = "hello";
    p.url = s.http.url("/hello");
    p.expect = finished(200, "hello world", "text/plain", {"X-Custom:abc"});
  } else if (roll < 14) {
    p.what = "many header lines";
    p.url = s.http.url("/headers/" + std::to_string(kManyHeaderLines));
    std::vector<std::string> lines{"X-Empty:"};
    for (int i = 1; i <= kManyHeaderLines; ++i) {
      char line[32];
      std::snprintf(line, sizeof line, "X-Line-%05d:v%d", i, i);
      lines.emplace_back(line);
    }
    p.expect = finished(200, "headers", "text/plain", std::move(lines));
  } else if (roll < 17) {
    p.what = "head";
    p.method = "HEAD";
    p.wire_method = "HEAD";
    p.url = s.http.url("/hello");
    p.expect = finished(200, "", "text/plain", {"X-Custom:abc", "Accept-Ranges:bytes"}, 11);
  } else if (roll < 25) {
    const int code = pick(rng, 2) ? 404 : 500;
    p.what = "status " + std::to_string(code);
    p.url = s.http.url("/status/" + std::to_string(code));
    p.expect = finished(code, "status " + std::to_string(code), "text/plain");
  } else if (roll < 29) {
    p.what = "not found";
    p.url = s.http.url("/no/such/path");
    p.expect = finished(404, "no such test path", "text/plain");
  } else if (roll < 45) {
    const size_t n = kSizes[pick(rng, std::size(kSizes))];
    p.what = "bytes " + std::to_string(n);
    p.url = s.http.url("/bytes/" + std::to_string(n));
    p.expect = finished(200, pattern_bytes(n), "application/octet-stream");
  } else if (roll < 50) {
    p.what = "nul";
    p.url = s.http.url("/nul");
    p.expect = finished(200, nul_body(), "application/octet-stream");
  } else if (roll < 53) {
    p.what = "empty";
    p.url = s.http.url("/empty");
    p.expect = finished(200, "", "text/plain");
  } else if (roll < 64) {
    // Methods, bodies and header lines as hosts send them.
    static const struct {
      const char* method;  // null: a null pointer
      const char* wire;
      bool body;  // the body goes on the wire
    } kMethods[] = {
        {"GET", "GET", false},         {"POST", "POST", true},
        {"PUT", "PUT", true},          {"PATCH", "PATCH", true},
        {"DELETE", "DELETE", true},    {"get", "GET", false},
        {"Post", "GET", false},        {"", "GET", false},
        {nullptr, "GET", false},       {"PO ST", "GET", false},
        {"OPTIONS", "OPTIONS", false},
    };
    const auto& m = kMethods[pick(rng, std::size(kMethods))];
    p.null_method = m.method == nullptr;
    p.method = m.method != nullptr ? m.method : "";
    p.what = "echo " + (p.null_method ? std::string("(null)") : p.method);
    p.url = s.http.url("/echo");
    // The test server reads no body with OPTIONS, so send none there.
    if (p.method != "OPTIONS") p.body = random_text(rng, 300);
    p.wire_method = m.wire;
    p.check_wire_body = true;
    p.wire_body = m.body ? p.body : "";
    p.expect = finished(200, "ok", "text/plain");
    const char* separator = pick(rng, 2) ? "\r\n" : "\n";
    for (size_t i = pick(rng, 4); i > 0; --i)
      p.headers += "X-Extra-" + std::to_string(i) + ": " + random_text(rng, 40) + separator;
    // Framing lines that disagree with the body: the wire body must not.
    static const char* const kFraming[] = {
        "Content-Length: 0",
        "Content-Length: 1",
        "Content-Length: 100000",
        "content-length:",
        "Content-Length;",
        " Content-Length : 7",
        "Transfer-Encoding: chunked",
        "Transfer-Encoding: gzip",
        "Content-Length: 2\nTransfer-Encoding: chunked",
    };
    const std::string framing = kFraming[pick(rng, std::size(kFraming))];
    // The test server reads no body of a DELETE without Content-Length.
    const bool unread = p.method == "DELETE" && framing.find("chunked") != std::string::npos;
    if (pick(rng, 3) == 0 && !unread) {
      const std::string line = framing + separator;
      p.headers = pick(rng, 2) ? line + p.headers : p.headers + line;
    }
  } else if (roll < 65) {
    // Many header lines, within libcurl's 1 MiB for a request's header block.
    const size_t n = 1000 + pick(rng, 40000);
    p.what = "many lines " + std::to_string(n);
    p.method = p.wire_method = "POST";
    p.url = s.http.url("/echo");
    p.body = p.wire_body = "many";
    p.check_wire_body = true;
    p.many_lines = n;
    for (size_t i = 0; i < n; ++i) p.headers += "X-Many: " + std::to_string(i) + "\n";
    p.expect = finished(200, "ok", "text/plain");
  } else if (roll < 72) {
    const int ms = static_cast<int>(pick(rng, 60));
    p.what = "delay " + std::to_string(ms);
    p.url = s.http.url("/delay/" + std::to_string(ms));
    p.expect = finished(200, "late", "text/plain");
  } else if (roll < 77) {
    p.what = "drop";
    p.url = s.http.url("/drop");
    p.expect = failed(CURLE_PARTIAL_FILE, pattern_bytes(100));
  } else if (roll < 82) {
    p.what = "refused";
    p.url = s.refused;
    p.server = nullptr;
    p.arrives = false;
    p.expect = failed(CURLE_COULDNT_CONNECT);
  } else if (roll < 86) {
    p.what = "tls name mismatch";
    p.url = s.https_wrong->url("/hello");
    p.server = s.https_wrong.get();
    p.arrives = false;
    p.expect = failed(CURLE_PEER_FAILED_VERIFICATION);
  } else if (roll < 92) {
    p.what = "tls";
    p.url = s.https->url("/hello");
    p.server = s.https.get();
    p.arrives = s.isolated;
    // Outside the private namespace the tests' CA is not trusted.
    p.expect = s.isolated ? finished(200, "hello world", "text/plain", {"X-Custom:abc"})
                          : failed(CURLE_PEER_FAILED_VERIFICATION);
  } else if (roll < 96 && s.isolated) {
    p.what = "unresolvable";
    p.url = "http://no-such-host.invalid/";
    p.server = nullptr;
    p.arrives = false;
    p.expect = failed(CURLE_COULDNT_RESOLVE_HOST);
  } else {
    p.what = "ftp";
    p.url = "ftp://127.0.0.1:" + std::to_string(s.http.port()) + "/";
    p.server = nullptr;
    p.arrives = false;
    p.expect = failed(CURLE_UNSUPPORTED_PROTOCOL);
  }
  return p;
}

// ---------------------------------------------------------------------------
// What is shared between the host threads.

std::atomic<int32_t> highest_rid{0};

// Rare events, at most one at a time and one per interval over all
// threads: each stall holds the worker, and each handle change fails what
// is pending.
class Rare {
 public:
  explicit Rare(std::chrono::milliseconds interval) : interval_(interval) {}
  bool begin() {
    std::lock_guard<std::mutex> hold(lock_);
    if (busy_ || Clock::now() < next_) return false;
    busy_ = true;
    return true;
  }
  void end() {
    std::lock_guard<std::mutex> hold(lock_);
    busy_ = false;
    next_ = Clock::now() + interval_;
  }

 private:
  const std::chrono::milliseconds interval_;
  std::mutex lock_;
  bool busy_ = false;
  Clock::time_point next_ = Clock::now() + interval_;
};
Rare stall_slot(300ms);
Rare handle_change(3000ms);

// Handle changes (telvo_shutdown ... telvo_init_service). A request whose
// life overlaps one may also fail with 42 (aborted for the change) or 43
// (performed without a handle).
std::mutex windows_lock;
std::vector<std::pair<Clock::time_point, Clock::time_point>> windows;

bool overlaps_handle_change(Clock::time_point from, Clock::time_point to) {
  std::lock_guard<std::mutex> hold(windows_lock);
  for (const auto& [start, end] : windows)
    if (start < to && from < end) return true;
  return false;
}

struct Counts {
  long submits = 0, polls = 0, copies = 0, deletes = 0, odd_deletes = 0, stalls = 0,
       handle_changes = 0, finished = 0, failed = 0, casualties = 0, deleted_pending = 0,
       deleted_finished = 0, never_performed = 0, calls = 0, info_polls = 0;
  long expected_headers_too_small = 0, expected_data_too_small = 0;
  void add(const Counts& o) {
    submits += o.submits, polls += o.polls, copies += o.copies, deletes += o.deletes;
    odd_deletes += o.odd_deletes, stalls += o.stalls, handle_changes += o.handle_changes;
    finished += o.finished, failed += o.failed, casualties += o.casualties;
    deleted_pending += o.deleted_pending, deleted_finished += o.deleted_finished;
    never_performed += o.never_performed, calls += o.calls, info_polls += o.info_polls;
    expected_headers_too_small += o.expected_headers_too_small;
    expected_data_too_small += o.expected_data_too_small;
  }
};

// One request as its host thread knows it.
struct Tracked {
  int32_t rid = 0;
  std::string token;
  Plan plan;
  Clock::time_point submitted;
  int32_t seen = kPending;  // last status answer
  bool verified = false;
  bool casualty = false;  // ended by a handle change
  std::string headers;    // as verified
  uint64_t body_length = 0;
  // Progress figures last polled, which must never decrease.
  int64_t received = 0, queued_us = 0, transfer_us = 0, state = TELVO_STATE_QUEUED;
};

// What a thread hands over at its end, for the checks against server logs.
struct Record {
  int32_t rid;
  std::string token;
  TestServer* server;
  std::string wire_method, wire_body;
  bool check_wire_body;
  size_t many_lines;
  bool completed;  // performed to its end (not aborted): nothing after it came first
  bool arrives;    // completed, and its server got it exactly once
  bool never;      // deleted while queued: it must never get it
};

// ---------------------------------------------------------------------------
// One host thread.

class Host {
 public:
  Host(int index, uint64_t seed, Clock::time_point end) : index_(index), rng_(seed), end_(end) {}

  void run() {
    while (Clock::now() < end_ && failures.load() == 0) step();
    for (Tracked& t : mine_) finish(t);
    for (Tracked& t : mine_) drop(t);
    mine_.clear();
  }

  Counts counts;
  std::vector<int32_t> rids;  // in the order received
  std::vector<Record> records;

 private:
  void step() {
    const size_t roll = pick(rng_, 1000);
    if (roll < 220) {
      if (mine_.size() < kMaxOutstanding) submit(plan_request(rng_));
    } else if (roll < 470) {
      if (!mine_.empty()) poll(any());
    } else if (roll < 700) {
      if (!mine_.empty()) copy_out(any());
    } else if (roll < 790) {
      if (!mine_.empty()) delete_at_random();
    } else if (roll < 830) {
      delete_odd_rid();
    } else if (roll < 833) {
      stall_sequence();
    } else if (roll < 834) {
      handle_change_pair();
    } else if (roll < 840) {
      telvo_delete_https_response();
      ++counts.calls;
    } else if (roll < 900) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(pick(rng_, 2000)));
    }
  }

  Tracked& any() { return mine_[pick(rng_, mine_.size())]; }

  Tracked& submit(Plan plan) {
    Tracked t;
    t.token = std::to_string(index_) + "-" + std::to_string(sequence_++);
    t.plan = std::move(plan);
    const std::string headers =
        "X-Stress: " + t.token + (pick(rng_, 2) ? "\r\n" : "\n") + t.plan.headers;
    const int32_t before = highest_rid.load();
    t.submitted = Clock::now();
    const char* method = t.plan.null_method ? nullptr : t.plan.method.c_str();
    t.rid = t.plan.via_ex
                ? telvo_create_request_ex(method, t.plan.url.c_str(), headers.c_str(),
                                          t.plan.body.data(), t.plan.body.size(), t.plan.options)
                : telvo_create_request_https(method, t.plan.url.c_str(), headers.c_str(),
                                             t.plan.body.c_str());
    ++counts.submits;
    ++counts.calls;
    if (t.rid <= before) failure("rid %d handed out after rid %d had been returned", t.rid, before);
    if (!rids.empty() && t.rid <= rids.back())
      failure("rid %d after rid %d on the same thread", t.rid, rids.back());
    rids.push_back(t.rid);
    int32_t high = highest_rid.load();
    while (high < t.rid && !highest_rid.compare_exchange_weak(high, t.rid)) {
    }
    mine_.push_back(std::move(t));
    return mine_.back();
  }

  // The figures of the extension, polled while the transfer may run: each
  // grows or stays, and the state agrees with the status read before it.
  void poll_info(Tracked& t, int32_t status) {
    const int64_t state = telvo_get_request_info(t.rid, TELVO_INFO_STATE);
    const int64_t received = telvo_get_request_info(t.rid, TELVO_INFO_BYTES_RECEIVED);
    const int64_t queued_us = telvo_get_request_info(t.rid, TELVO_INFO_QUEUED_US);
    const int64_t transfer_us = telvo_get_request_info(t.rid, TELVO_INFO_TRANSFER_US);
    const int64_t ahead = telvo_get_request_info(t.rid, TELVO_INFO_AHEAD);
    counts.calls += 5;
    ++counts.info_polls;
    const bool agrees = status == kFinished  ? state == TELVO_STATE_FINISHED
                        : status == kPending ? state >= TELVO_STATE_QUEUED
                                             : state == TELVO_STATE_FAILED;
    if (!agrees) failure("rid %d: state %lld after status %d", t.rid, (long long)state, status);
    if (state < t.state || received < t.received || queued_us < t.queued_us ||
        transfer_us < t.transfer_us)
      failure(
          "rid %d: a figure decreased: state %lld -> %lld, received %lld -> %lld, queued "
          "%lld -> %lld us, transfer %lld -> %lld us",
          t.rid, (long long)t.state, (long long)state, (long long)t.received, (long long)received,
          (long long)t.queued_us, (long long)queued_us, (long long)t.transfer_us,
          (long long)transfer_us);
    if (ahead < -1 || (state != TELVO_STATE_QUEUED && ahead != -1))
      failure("rid %d: %lld ahead in state %lld", t.rid, (long long)ahead, (long long)state);
    t.state = state, t.received = received, t.queued_us = queued_us, t.transfer_us = transfer_us;
  }

  // Polls once; verifies the results the first time a final status shows.
  void poll(Tracked& t) {
    const int32_t status = telvo_get_request_status(t.rid);
    ++counts.polls;
    ++counts.calls;
    if (pick(rng_, 2) == 0) poll_info(t, status);
    if (status != kFinished && status != kPending && status != kNotAvailable)
      failure("rid %d: status %d", t.rid, status);
    if (t.seen != kPending && status != t.seen)
      failure("rid %d (%s): status %d after %d", t.rid, t.plan.what.c_str(), status, t.seen);
    t.seen = status;
    if (status == kPending) {
      if (Clock::now() - t.submitted > kRequestLimit)
        failure("rid %d (%s) still pending after %lld s", t.rid, t.plan.what.c_str(),
                static_cast<long long>(kRequestLimit.count()));
      return;
    }
    if (!t.verified) verify(t);
  }

  void verify(Tracked& t) {
    t.verified = true;
    const Expect& e = t.plan.expect;
    const int32_t code = telvo_get_https_response_code(t.rid);
    ++counts.calls;
    const std::string headers = read_headers(t.rid);
    // A body is never longer than its endpoint's (a casualty's is shorter).
    const std::string body = read_body(t.rid, e.body.size());
    t.headers = headers;
    t.body_length = body.size();
    const bool casualty =
        t.seen == kNotAvailable &&
        (code == CURLE_ABORTED_BY_CALLBACK || code == CURLE_BAD_FUNCTION_ARGUMENT) &&
        overlaps_handle_change(t.submitted, Clock::now());
    if (casualty) {
      t.casualty = true;
      ++counts.casualties;
      if (!headers.empty()) failure("rid %d: failed with header text", t.rid);
      return;
    }
    if (t.seen == kFinished)
      ++counts.finished;
    else
      ++counts.failed;
    if (t.seen != e.status || code != e.code) {
      failure("rid %d (%s): status %d code %d, expected status %d code %d", t.rid,
              t.plan.what.c_str(), t.seen, code, e.status, e.code);
      return;
    }
    if (body != e.body)
      failure("rid %d (%s): body \"%s\", expected \"%s\"", t.rid, t.plan.what.c_str(),
              printable(body).c_str(), printable(e.body).c_str());
    verify_extension(t, headers, body);
    if (e.status == kFinished) {
      const std::vector<std::string> texts = header_texts(e);
      if (std::find(texts.begin(), texts.end(), headers) == texts.end())
        failure("rid %d (%s): header text \"%s\", expected \"%s\"", t.rid, t.plan.what.c_str(),
                printable(headers, 400).c_str(), printable(texts[0], 400).c_str());
    } else if (!headers.empty()) {
      failure("rid %d (%s): failed request with header text \"%s\"", t.rid, t.plan.what.c_str(),
              printable(headers).c_str());
    }
  }

  // The sizes the info call reports are the ones the copies gave, the body
  // reads the same in pieces, and only a failure has an error text.
  void verify_extension(const Tracked& t, const std::string& headers, const std::string& body) {
    const int64_t headers_size = telvo_get_request_info(t.rid, TELVO_INFO_HEADERS_SIZE);
    const int64_t body_size = telvo_get_request_info(t.rid, TELVO_INFO_BODY_SIZE);
    const int64_t received = telvo_get_request_info(t.rid, TELVO_INFO_BYTES_RECEIVED);
    const int64_t to_send = telvo_get_request_info(t.rid, TELVO_INFO_BYTES_TO_SEND);
    counts.calls += 4;
    if (headers_size != static_cast<int64_t>(headers.size()) ||
        body_size != static_cast<int64_t>(body.size()) || received != body_size)
      failure("rid %d (%s): sizes %lld %lld %lld for %zu header and %zu body bytes", t.rid,
              t.plan.what.c_str(), (long long)headers_size, (long long)body_size,
              (long long)received, headers.size(), body.size());
    if (t.plan.check_wire_body && to_send != static_cast<int64_t>(t.plan.wire_body.size()))
      failure("rid %d (%s): %lld bytes to send, expected %zu", t.rid, t.plan.what.c_str(),
              (long long)to_send, t.plan.wire_body.size());
    const size_t half = body.size() / 2;
    std::string pieces(body.size() + 8, kUntouched);
    const int64_t first = telvo_read_response_data(t.rid, 0, pieces.data(), half);
    const int64_t second =
        telvo_read_response_data(t.rid, half, pieces.data() + half, body.size() + 8 - half);
    counts.calls += 2;
    if (first != static_cast<int64_t>(half) || second != static_cast<int64_t>(body.size() - half) ||
        pieces.compare(0, body.size(), body) != 0 ||
        pieces.compare(body.size(), 8, std::string(8, kUntouched)) != 0)
      failure("rid %d (%s): the body read in pieces differs", t.rid, t.plan.what.c_str());
    char text[1024];
    const uint64_t text_length = telvo_get_error_text(t.rid, text, sizeof text);
    ++counts.calls;
    if ((text_length > 0) != (t.seen == kNotAvailable) ||
        (text_length > 0 && std::strlen(text) != text_length))
      failure("rid %d (%s): error text of %llu bytes in status %d", t.rid, t.plan.what.c_str(),
              static_cast<unsigned long long>(text_length), t.seen);
  }

  // Whole results through buffers of exactly the smallest size that fits.
  std::string read_headers(int32_t rid) {
    std::vector<char> probe(kHeaderProbe, kUntouched);
    const uint64_t n = telvo_get_https_response_headers(rid, probe.data(), probe.size());
    ++counts.calls;
    if (n == 0) return "";
    std::vector<char> exact(n + 1 + 8, kUntouched);
    const uint64_t again = telvo_get_https_response_headers(rid, exact.data(), n + 1);
    ++counts.calls;
    if (again != n || std::memcmp(exact.data(), probe.data(), n) != 0)
      failure("rid %d: header text changed between two reads", rid);
    if (std::count(exact.begin() + static_cast<long>(n), exact.end(), kUntouched) != 9)
      failure("rid %d: header copy wrote past its text", rid);
    return std::string(exact.data(), n);
  }

  std::string read_body(int32_t rid, size_t at_most) {
    std::vector<char> probe(at_most + 1);
    const int64_t n = telvo_get_https_response_data(rid, nullptr, probe.data(), probe.size());
    ++counts.calls;
    if (n < 0) {
      failure("rid %d: body copy answered %lld for an existing request", rid,
              static_cast<long long>(n));
      return "";
    }
    if (n == 0) return "";
    const size_t size = static_cast<size_t>(n);
    std::vector<char> exact(size + 1 + 8, kUntouched);
    const int64_t again = telvo_get_https_response_data(rid, nullptr, exact.data(), size + 1);
    ++counts.calls;
    if (again != n || std::memcmp(exact.data(), probe.data(), size) != 0)
      failure("rid %d: body changed between two reads", rid);
    if (exact[size] != '\0') failure("rid %d: no NUL after the body", rid);
    if (std::count(exact.begin() + static_cast<long>(size) + 1, exact.end(), kUntouched) != 8)
      failure("rid %d: body copy wrote past its NUL", rid);
    return std::string(exact.data(), size);
  }

  // A copy with a buffer size at, around or far from the exact boundary.
  uint64_t buffer_size_for(uint64_t length) {
    switch (pick(rng_, 8)) {
      case 0:
        return 0;
      case 1:
        return 1;
      case 2:
        return length > 0 ? length - 1 : 0;
      case 3:
        return length;
      case 4:
        return length + 1;
      case 5:
        return length + 2;
      case 6:
        return pick(rng_, 64);
      default:
        return length + pick(rng_, 4096);
    }
  }

  void copy_out(Tracked& t) {
    ++counts.copies;
    ++counts.calls;
    const bool headers = pick(rng_, 2) == 0;
    if (t.seen == kPending) {
      // It may finish during the call: only sizes whose outcome does not
      // depend on that (0 for the body: always too small, and large ones).
      const uint64_t large =
          (headers ? kHeaderProbe : t.plan.expect.body.size() + 1) + pick(rng_, 64);
      const uint64_t size = (!headers && pick(rng_, 2)) ? 0 : large;
      std::vector<char> buffer(size + 8, kUntouched);
      if (headers) {
        const uint64_t n = telvo_get_https_response_headers(t.rid, buffer.data(), size);
        if (n >= size && n != 0)
          failure("rid %d: header copy of %llu bytes", t.rid, static_cast<unsigned long long>(n));
      } else {
        const int64_t n = telvo_get_https_response_data(t.rid, nullptr, buffer.data(), size);
        if (size == 0) ++counts.expected_data_too_small;
        if (n < 0 || (n > 0 && static_cast<uint64_t>(n) >= size))
          failure("rid %d: body copy answered %lld", t.rid, static_cast<long long>(n));
      }
      return;
    }
    if (!t.verified) verify(t);
    if (headers) {
      const std::string& text = t.headers;
      const uint64_t length = text.size();
      const uint64_t size = buffer_size_for(length);
      std::vector<char> buffer(size + 8, kUntouched);
      const uint64_t n = telvo_get_https_response_headers(t.rid, buffer.data(), size);
      const bool fits = length != 0 && length < size;
      if (length != 0 && !fits) ++counts.expected_headers_too_small;
      if (n != (fits ? length : 0))
        failure("rid %d: header copy of %llu bytes with size %llu answered %llu", t.rid,
                static_cast<unsigned long long>(length), static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(n));
      const size_t written = fits ? length : 0;
      if (std::memcmp(buffer.data(), text.data(), written) != 0 ||
          std::count(buffer.begin() + static_cast<long>(written), buffer.end(), kUntouched) !=
              static_cast<long>(size + 8 - written))
        failure("rid %d: header copy with size %llu wrote the wrong bytes", t.rid,
                static_cast<unsigned long long>(size));
    } else {
      const uint64_t length = t.body_length;
      const uint64_t size = buffer_size_for(length);
      std::vector<char> buffer(size + 8, kUntouched);
      const int64_t n = telvo_get_https_response_data(t.rid, nullptr, buffer.data(), size);
      const bool fits = length < size;
      if (!fits) ++counts.expected_data_too_small;
      if (n != static_cast<int64_t>(fits ? length : 0))
        failure("rid %d: body copy of %llu bytes with size %llu answered %lld", t.rid,
                static_cast<unsigned long long>(length), static_cast<unsigned long long>(size),
                static_cast<long long>(n));
      size_t written = 0;
      if (fits && length > 0) {
        written = length + 1;
        if (buffer[length] != '\0') failure("rid %d: no NUL after the body", t.rid);
      } else if (fits && buffer[0] == '\0') {
        written = 1;  // an empty body may get its NUL
      }
      if (std::count(buffer.begin() + static_cast<long>(written), buffer.end(), kUntouched) !=
          static_cast<long>(size + 8 - written))
        failure("rid %d: body copy with size %llu wrote past its place", t.rid,
                static_cast<unsigned long long>(size));
    }
  }

  void delete_at_random() {
    const size_t i = pick(rng_, mine_.size());
    Tracked& t = mine_[i];
    if (t.seen == kPending && pick(rng_, 2)) poll(t);  // sometimes it has just finished
    // Most requests are left to finish, so that most results get checked.
    if (t.seen == kPending && pick(rng_, 4) != 0) return;
    if (t.seen != kPending && !t.verified) verify(t);
    drop(t);
    mine_.erase(mine_.begin() + static_cast<long>(i));
  }

  // Deletes and checks that the rid is gone for good.
  void drop(Tracked& t) {
    if (t.seen == kPending)
      ++counts.deleted_pending;
    else
      ++counts.deleted_finished;
    telvo_delete_request(t.rid);
    ++counts.deletes;
    ++counts.calls;
    expect_gone(t.rid);
    if (pick(rng_, 4) == 0) {  // deleting again does nothing
      telvo_delete_request(t.rid);
      expect_gone(t.rid);
    }
    const bool completed = t.verified && !t.casualty;
    records.push_back(Record{t.rid, t.token, t.plan.server, t.plan.wire_method, t.plan.wire_body,
                             t.plan.check_wire_body, t.plan.many_lines, completed,
                             completed && t.plan.arrives, false});
    deleted_.push_back(t.rid);
  }

  void expect_gone(int32_t rid) {
    std::vector<char> buffer(16, kUntouched);
    const int32_t status = telvo_get_request_status(rid);
    const int32_t code = telvo_get_https_response_code(rid);
    const uint64_t headers = telvo_get_https_response_headers(rid, buffer.data(), 8);
    const int64_t data = telvo_get_https_response_data(rid, nullptr, buffer.data(), 8);
    const int64_t state = telvo_get_request_info(rid, TELVO_INFO_STATE);
    const int64_t read = telvo_read_response_data(rid, 0, buffer.data(), 8);
    counts.calls += 6;
    if (status != kNotAvailable || code != -3 || headers != 0 || data != -1 ||
        state != TELVO_STATE_NONE || read != -1 ||
        std::count(buffer.begin(), buffer.end(), kUntouched) != 16)
      failure("rid %d: after deletion status %d code %d headers %llu data %lld", rid, status, code,
              static_cast<unsigned long long>(headers), static_cast<long long>(data));
  }

  // rids never handed out in this run, and ones this thread deleted.
  void delete_odd_rid() {
    static const int32_t kNever[] = {0, -1, -2, INT32_MIN, INT32_MAX, INT32_MAX - 7};
    int32_t rid;
    if (!deleted_.empty() && pick(rng_, 2)) {
      rid = deleted_[pick(rng_, deleted_.size())];
    } else {
      rid = kNever[pick(rng_, std::size(kNever))];
    }
    telvo_delete_request(rid);
    ++counts.odd_deletes;
    ++counts.calls;
    expect_gone(rid);
  }

  // A stalled request holds the worker; a request behind it is deleted
  // while certainly queued, and must never reach the server. The stall is
  // then deleted at a random moment (queued or running), or released.
  void stall_sequence() {
    if (!stall_slot.begin()) return;
    ++counts.stalls;
    Plan stall;
    stall.what = "stall";
    stall.url = servers->http.url("/stall");
    stall.server = &servers->http;
    stall.wire_method = "GET";
    stall.expect = finished(503, "", "text/plain");
    stall.expect.header_lines = {"Content-Length:0"};
    const int32_t stall_rid = submit(stall).rid;
    Tracked queued = std::move(submit(plan_request(rng_)));
    mine_.pop_back();
    poll(queued);
    telvo_delete_request(queued.rid);
    ++counts.deletes;
    ++counts.calls;
    expect_gone(queued.rid);
    Tracked* held = find(stall_rid);
    poll(*held);
    // The stall comes first and has not ended, so `queued` never started.
    const bool never = held->seen == kPending && queued.plan.server != nullptr;
    if (held->seen == kPending) ++counts.never_performed;
    records.push_back(Record{queued.rid, queued.token, queued.plan.server, "", "", false, 0, false,
                             false, never});
    deleted_.push_back(queued.rid);

    const auto until = Clock::now() + std::chrono::milliseconds(pick(rng_, 300));
    while (Clock::now() < until && held->seen == kPending) {
      std::this_thread::sleep_for(2ms);
      poll(*held);
    }
    if (pick(rng_, 2)) {
      drop(*held);
      mine_.erase(mine_.begin() + (held - mine_.data()));
    } else {
      // Released, it answers 503; it may reach the server only later.
      const auto limit = held->submitted + kRequestLimit;
      while (held->seen == kPending && Clock::now() < limit) {
        servers->http.release_stalls();
        std::this_thread::sleep_for(10ms);
        poll(*held);
      }
    }
    stall_slot.end();
  }

  Tracked* find(int32_t rid) {
    for (Tracked& t : mine_)
      if (t.rid == rid) return &t;
    return nullptr;
  }

  // The host breaks its rule: shutdown and init while requests are pending.
  void handle_change_pair() {
    if (!handle_change.begin()) return;
    ++counts.handle_changes;
    size_t slot;
    {
      std::lock_guard<std::mutex> w(windows_lock);
      windows.emplace_back(Clock::now(), Clock::time_point::max());
      slot = windows.size() - 1;
    }
    telvo_shutdown();
    std::this_thread::sleep_for(std::chrono::milliseconds(pick(rng_, 20)));
    const int32_t ok = telvo_init_service();
    counts.calls += 2;
    if (ok != 1) failure("telvo_init_service answered %d", ok);
    {
      std::lock_guard<std::mutex> w(windows_lock);
      windows[slot].second = Clock::now();
    }
    handle_change.end();
  }

  // Waits (bounded) for the request to end and verifies it.
  void finish(Tracked& t) {
    const auto limit = t.submitted + kRequestLimit;
    while (t.seen == kPending && Clock::now() < limit) {
      poll(t);
      if (t.seen == kPending) std::this_thread::sleep_for(1ms);
    }
    if (t.seen == kPending) {
      poll(t);
      if (t.seen == kPending) failure("rid %d (%s) never ended", t.rid, t.plan.what.c_str());
    }
  }

  int index_;
  Rng rng_;
  Clock::time_point end_;
  uint64_t sequence_ = 0;
  std::vector<Tracked> mine_;
  std::vector<int32_t> deleted_;
};

// ---------------------------------------------------------------------------
// After the run: what the servers received.

void check_server_logs(const std::vector<Record>& records) {
  std::map<const TestServer*, std::map<std::string, const Record*>> by_server;
  for (const Record& r : records)
    if (r.server != nullptr) by_server[r.server][r.token] = &r;
  for (const TestServer* server :
       {&servers->http, servers->https.get(), servers->https_wrong.get()}) {
    const auto& expected = by_server[server];
    // One worker performs one request at a time: a request performed to
    // its end reached its server after everything before it had been sent
    // and before anything after it. Aborted ones may be read late.
    std::map<std::string, int> seen;
    int32_t highest = 0;
    for (const telvo_test::Received& got : server->received()) {
      const std::string token = got.header("X-Stress");
      auto it = expected.find(token);
      if (it == expected.end()) {
        failure("a server got a request with token \"%s\" that no host sent to it",
                printable(token).c_str());
        continue;
      }
      const Record& r = *it->second;
      if (++seen[token] > 1) failure("rid %d reached its server more than once", r.rid);
      if (r.completed && highest > r.rid)
        failure("rid %d reached its server after rid %d", r.rid, highest);
      highest = std::max(highest, r.rid);
      if (r.never) failure("rid %d reached its server though deleted while queued", r.rid);
      if (!r.wire_method.empty() && got.method != r.wire_method)
        failure("rid %d: the server got method %s, expected %s", r.rid, got.method.c_str(),
                r.wire_method.c_str());
      if (r.check_wire_body && got.body != r.wire_body)
        failure("rid %d: the server got body \"%s\", expected \"%s\"", r.rid,
                printable(got.body).c_str(), printable(r.wire_body).c_str());
      if (r.many_lines != 0 && got.headers.count("X-Many") != r.many_lines)
        failure("rid %d: the server got %zu X-Many lines, expected %zu", r.rid,
                got.headers.count("X-Many"), r.many_lines);
    }
    for (const auto& [token, r] : expected)
      if (r->arrives && seen[token] != 1)
        failure("rid %d finished but its server got it %d times", r->rid, seen[token]);
  }
}

struct Options {
  double seconds = 20;
  int threads = 8;
  uint64_t seed = 0;
};

Options parse(int argc, char** argv) {
  Options o;
  o.seed = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--seconds") {
      o.seconds = std::atof(argv[i + 1]);
    } else if (name == "--threads") {
      o.threads = std::atoi(argv[i + 1]);
    } else if (name == "--seed") {
      o.seed = std::strtoull(argv[i + 1], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: stress_test [--seconds S] [--threads N] [--seed X]\n");
      std::exit(2);
    }
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr, "usage: stress_test [--seconds S] [--threads N] [--seed X]\n");
    std::exit(2);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  // libcurl would send to a proxy named in the environment: stay on loopback.
  for (const char* name :
       {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
    unsetenv(name);
  std::printf("stress: %d threads for %.1f s, seed %llu%s\n", options.threads, options.seconds,
              static_cast<unsigned long long>(options.seed),
              std::getenv("TELVO_TEST_ISOLATED") ? " (isolated)" : "");
  std::fflush(stdout);
  diagnostics.install();
  Servers all;
  servers = &all;
  if (telvo_init_service() != 1) {
    failure("telvo_init_service failed");
    return 1;
  }

  const auto started = Clock::now();
  const auto end = started + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(options.seconds));
  // A hang fails the run with a message rather than waiting for the
  // harness to kill it.
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    const auto limit = end + kRequestLimit + 60s;
    while (!done.load() && Clock::now() < limit) std::this_thread::sleep_for(50ms);
    if (!done.load()) {
      dprintf(STDERR_FILENO, "stress: FAILED: the run hangs\n");
      std::_Exit(1);
    }
  });

  std::vector<std::unique_ptr<Host>> hosts;
  for (int i = 0; i < options.threads; ++i)
    hosts.push_back(std::make_unique<Host>(i, options.seed + static_cast<uint64_t>(i) * 7919, end));
  std::vector<std::thread> threads;
  for (auto& h : hosts) threads.emplace_back([&h] { h->run(); });
  for (auto& t : threads) t.join();
  const double took = std::chrono::duration<double>(Clock::now() - started).count();

  Counts total;
  std::vector<int32_t> all_rids;
  std::vector<Record> records;
  for (const auto& h : hosts) {
    total.add(h->counts);
    all_rids.insert(all_rids.end(), h->rids.begin(), h->rids.end());
    records.insert(records.end(), h->records.begin(), h->records.end());
  }
  std::sort(all_rids.begin(), all_rids.end());
  if (std::adjacent_find(all_rids.begin(), all_rids.end()) != all_rids.end())
    failure("a rid was handed out twice");
  if (!all_rids.empty() && all_rids.front() <= 0) failure("rid %d handed out", all_rids.front());
  check_server_logs(records);

  telvo_shutdown();
  ++total.calls;
  std::fflush(stderr);
  done.store(true);
  watchdog.join();

  const long inits = 1 + total.handle_changes, shutdowns = 1 + total.handle_changes;
  if (diagnostics.init.load() != inits || diagnostics.shutdown.load() != shutdowns)
    failure("%ld INFO initializing and %ld shutting down lines for %ld and %ld calls",
            diagnostics.init.load(), diagnostics.shutdown.load(), inits, shutdowns);
  if (diagnostics.headers_too_small.load() != total.expected_headers_too_small)
    failure("%ld \"headers do not fit\" lines for %ld copies that did not fit",
            diagnostics.headers_too_small.load(), total.expected_headers_too_small);
  if (diagnostics.data_too_small.load() != total.expected_data_too_small)
    failure("%ld \"response data does not fit\" lines for %ld copies that did not fit",
            diagnostics.data_too_small.load(), total.expected_data_too_small);

  std::printf(
      "stress: %d threads x %.1f s x %ld operations (%ld calls of the interface): %ld submits, "
      "%ld polls, %ld copy-outs, %ld deletes (%ld pending, %ld finished), %ld deletes of "
      "rids without request, %ld stalls, %ld shutdown/init pairs, %ld info polls\n",
      options.threads, took,
      total.submits + total.polls + total.copies + total.deletes + total.odd_deletes +
          total.stalls + total.handle_changes,
      total.calls, total.submits, total.polls, total.copies, total.deletes, total.deleted_pending,
      total.deleted_finished, total.odd_deletes, total.stalls, total.handle_changes,
      total.info_polls);
  std::printf(
      "stress: %ld requests verified finished, %ld failed as expected, %ld ended by a handle "
      "change, %ld deleted while certainly queued and never performed; %ld perform failure "
      "lines\n",
      total.finished, total.failed, total.casualties, total.never_performed,
      diagnostics.perform_failed.load());
  const int failed = failures.load();
  if (failed != 0) {
    std::printf("stress: %d failures (seed %llu)\n", failed,
                static_cast<unsigned long long>(options.seed));
    return 1;
  }
  std::printf("stress: passed\n");
  return 0;
}
