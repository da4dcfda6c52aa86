// The endpoint mix and the results each endpoint must give (see
// stress_endpoints.h).
#include "stress_endpoints.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>

#include "encoded_bodies.h"

namespace telvo_stress {
namespace {

using telvo_test::counting_bytes;
using telvo_test::nul_body;
using telvo_test::pattern_bytes;

// Lines of the many-header-lines endpoint.
constexpr int kManyHeaderLines = 2000;

// What the test server sends for /encoded/C/N and /bomb/M, made the same
// way, once each: empty where the tests cannot encode.
const std::string& encoded(const std::string& coding, size_t n) {
  static std::mutex lock;
  static std::map<std::pair<std::string, size_t>, std::string> made;
  std::lock_guard<std::mutex> hold(lock);
  auto found = made.find({coding, n});
  if (found == made.end())
    found =
        made.emplace(std::make_pair(coding, n), telvo_test::encode(coding, pattern_bytes(n))).first;
  return found->second;
}
size_t bomb_size(size_t mib) {
  static const size_t two = telvo_test::gzip_of_zeros(2).size();
  return mib == 2 ? two : 0;
}

// The extension of 1.2 on top of any plan: a lane for most of those made
// with telvo_create_request_ex, decoding asked for where nothing comes
// encoded, pieces taken as they arrive, and a window for some of those.
void spread(Rng& rng, Plan& p, bool octets) {
  if (p.via_ex && pick(rng, 4) != 0) p.lane = static_cast<int>(pick(rng, 16));
  const bool decompress = p.options && p.options->find("decompress=") != std::string::npos;
  if (p.via_ex && octets && !decompress && pick(rng, 4) == 0)
    p.options = p.options.value_or("") + " decompress=1";
  if (p.takers == 0 && pick(rng, 4) == 0) p.take = true;
  if (p.take && p.via_ex && pick(rng, 2) == 0) {
    static const int64_t kWindows[] = {65536, 65536 + 1000, 200000, 1 << 20};
    p.window = kWindows[pick(rng, std::size(kWindows))];
  }
}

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

}  // namespace

Servers::Servers() {
  const std::string dir = TELVO_TEST_CERT_DIR;
  https = std::make_unique<TestServer>(TestServer::Scheme::Https, dir + "/server.pem",
                                       dir + "/server.key");
  https_wrong = std::make_unique<TestServer>(TestServer::Scheme::Https, dir + "/other.pem",
                                             dir + "/other.key");
  refused = "http://127.0.0.1:" + std::to_string(telvo_test::refused_port()) + "/";
}

Servers* servers = nullptr;

std::optional<std::string> Plan::options_text() const {
  if (lane < 0 && window == 0) return options;
  std::string text = options.value_or("");
  if (lane >= 0) text += " lane=" + std::to_string(lane);
  if (window > 0) text += " window_bytes=" + std::to_string(window);
  return text;
}

void put_in_lane(Plan& plan, int lane) {
  plan.via_ex = true;
  plan.lane = lane;
}

Expect finished(int32_t code, std::string body, std::string type, std::vector<std::string> extra,
                std::optional<size_t> length) {
  Expect e;
  e.status = kFinished;
  e.code = code;
  e.header_lines = std::move(extra);
  e.header_lines.push_back("Content-Length:" + std::to_string(length.value_or(body.size())));
  e.header_lines.push_back("Content-Type:" + type);
  e.body = std::move(body);
  return e;
}

Expect failed(int32_t code, std::string body) {
  Expect e;
  e.status = kNotAvailable;
  e.code = code;
  e.body = std::move(body);
  return e;
}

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

Plan plan_request(Rng& rng, bool takers_allowed) {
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
  bool octets = false;  // a reply the test server never encodes itself
  const size_t roll = pick(rng, 125);
  if (roll >= 110) {
    // What 1.2 added: bodies that tell where each piece was, encoded
    // ones, a decoded bomb, and replies in timed pieces.
    p.via_ex = true;
    octets = true;
    const std::string coding =
        std::vector<std::string>{"gzip", "deflate", "br", "zstd"}[pick(rng, 4)];
    if (roll < 114) {
      static const size_t kCounting[] = {1000, 65536, 100000, 300000};
      const size_t n = kCounting[pick(rng, std::size(kCounting))];
      const int ms = static_cast<int>(pick(rng, 4));
      p.what = "counting " + std::to_string(n) + "/" + std::to_string(ms);
      p.url = s.http.url("/counting/" + std::to_string(n) + "/" + std::to_string(ms));
      p.counting = true;
      p.server_ms = ms * static_cast<int>(std::min<size_t>(n, 64));
      p.expect = finished(200, counting_bytes(0, n), "application/octet-stream");
      if (takers_allowed && pick(rng, 2) == 0) {
        p.takers = 2 + static_cast<int>(pick(rng, 2));
        if (pick(rng, 2) == 0) p.window = 65536;
      }
    } else if (roll < 117 && !encoded(coding, 1000).empty()) {
      static const size_t kEncoded[] = {0, 1000, 100000};
      const size_t n = kEncoded[pick(rng, std::size(kEncoded))];
      const std::string& bytes = encoded(coding, n);
      p.decoded = pick(rng, 2) == 0;
      octets = false;  // encoded, to be decoded only where the plan says
      p.what = std::string(p.decoded ? "decoded " : "encoded ") + coding + " " + std::to_string(n);
      p.url = s.http.url("/encoded/" + coding + "/" + std::to_string(n));
      if (p.decoded) p.options = "decompress=1";
      // The host's own line is sent as given; what comes is decoded all the same.
      if (pick(rng, 3) == 0) p.headers = "Accept-Encoding: " + coding + "\n";
      p.expect = finished(200, p.decoded ? pattern_bytes(n) : bytes, "application/octet-stream",
                          {"Content-Encoding:" + coding}, bytes.size());
    } else if (roll < 118 && !encoded("gzip", 1000).empty()) {
      p.what = "broken gzip";
      p.url = s.http.url("/encoded/broken");
      p.options = "decompress=1";
      p.expect = failed(CURLE_BAD_CONTENT_ENCODING, pattern_bytes(5000));
      p.expect.prefix_only = true;
    } else if (roll < 120 && !encoded("gzip", 1000).empty()) {
      // A small reply that decodes to 8 MiB of zeros, against a cap; or to
      // 2 MiB, taken within a window.
      if (pick(rng, 2) == 0) {
        const int64_t cap = pick(rng, 2) ? 65536 : 1000000;
        p.what = "bomb against " + std::to_string(cap);
        p.cap = cap;
        p.url = s.http.url("/bomb/8");
        p.options = "decompress=1 max_response_bytes=" + std::to_string(cap);
        p.expect = failed(CURLE_FILESIZE_EXCEEDED, std::string(static_cast<size_t>(cap), '\0'));
        p.expect.prefix_only = true;
      } else {
        p.what = "bomb in a window";
        p.url = s.http.url("/bomb/2");
        p.options = "decompress=1";
        p.take = true;
        p.window = 65536;
        p.expect = finished(200, std::string(size_t{2} << 20, '\0'), "application/octet-stream",
                            {"Content-Encoding:gzip"}, bomb_size(2));
      }
      p.decoded = true;
    } else if (roll < 122) {
      // No length announced: the cap is met as the body grows, also by a
      // piece held while the window was full.
      p.cap = 65536 + static_cast<int64_t>(pick(rng, 200000));
      const size_t n = static_cast<size_t>(p.cap) + 1 + pick(rng, 40000);
      p.what = "chunked " + std::to_string(n) + " capped " + std::to_string(p.cap);
      p.url = s.http.url("/chunked/" + std::to_string(n));
      p.options = "max_response_bytes=" + std::to_string(p.cap);
      p.expect = failed(CURLE_FILESIZE_EXCEEDED, pattern_bytes(n));
      p.expect.prefix_only = true;
      if (pick(rng, 2) == 0) {
        p.take = true;
        p.window = 65536;
      }
    } else {
      const size_t n = pick(rng, 2) ? 800 : 100000;
      const int ms = static_cast<int>(pick(rng, 6));
      p.what = "drip " + std::to_string(n) + "/" + std::to_string(ms);
      p.url = s.http.url("/drip/" + std::to_string(n) + "/" + std::to_string(ms));
      p.server_ms = ms * 8;
      p.expect = finished(200, pattern_bytes(n), "application/octet-stream");
    }
  } else if (roll >= 100) {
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
      // The server holds its reply far past the deadline: a worker kept
      // off the cores for longer than the hold reads the whole reply before
      // it looks at the clock, and keeps it. The deadline may fire before
      // the request is sent on a loaded machine: it need not arrive.
      p.what = "deadline";
      p.url = s.http.url("/delay/1000");
      p.options = "timeout_ms=20";
      p.arrives = false;
      p.expect = failed(CURLE_OPERATION_TIMEDOUT);
    } else {
      const size_t n = 1000 + pick(rng, 100000);
      p.what = "capped " + std::to_string(n);
      p.url = s.http.url("/bytes/" + std::to_string(n));
      p.options = "max_response_bytes=999";
      p.cap = 999;
      p.expect = failed(CURLE_FILESIZE_EXCEEDED);  // announced: nothing is kept
      octets = true;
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
    octets = true;
  } else if (roll < 50) {
    p.what = "nul";
    p.url = s.http.url("/nul");
    p.expect = finished(200, nul_body(), "application/octet-stream");
    octets = true;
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
    p.server_ms = ms;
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
  spread(rng, p, octets);
  return p;
}

}  // namespace telvo_stress
