// A C++ host: small RAII wrappers over the C interface (copy them), and a
// main that submits every URL at once and polls them all until a deadline.
//
//   cpp_host [--post TEXT] URL...    GET each URL (POST TEXT with --post);
//                                    exits 1 if a transfer failed.
#include <telvo/telvo.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace host {

// telvo_init_service on construction, telvo_shutdown on destruction. Both
// act on the whole process: keep one, and destroy it after every Request.
class Service {
 public:
  Service() {
    if (telvo_init_service() != 1) {
      telvo_shutdown();
      throw std::runtime_error("telvo_init_service failed");
    }
  }
  ~Service() { telvo_shutdown(); }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
};

enum class Status { Finished, Pending, Failed };

// Owns one rid; the destructor deletes the request, which is safe in any
// state (a running transfer is aborted).
class Request {
 public:
  Request(const std::string& method, const std::string& url, const std::string& headers = "",
          const std::string& body = "")
      : rid_(telvo_create_request_https(method.c_str(), url.c_str(), headers.c_str(),
                                        body.c_str())) {
    if (rid_ == 0) throw std::runtime_error("telvo_create_request_https refused the request");
  }
  ~Request() {
    if (rid_ != 0) telvo_delete_request(rid_);
  }
  Request(Request&& other) noexcept : rid_(std::exchange(other.rid_, 0)) {}
  Request& operator=(Request&& other) noexcept {
    if (this != &other) {
      if (rid_ != 0) telvo_delete_request(rid_);
      rid_ = std::exchange(other.rid_, 0);
    }
    return *this;
  }

  int32_t rid() const { return rid_; }

  Status status() const {
    switch (telvo_get_request_status(rid_)) {
      case 0:
        return Status::Finished;
      case 1:
        return Status::Pending;
      default:
        return Status::Failed;
    }
  }

  // The HTTP code once finished, libcurl's error code once failed.
  int32_t code() const { return telvo_get_https_response_code(rid_); }

  // "Name:value\n" per line. The buffer grows until the text fits.
  std::string header_text() const {
    std::string text;
    for (uint64_t size = kFirstBuffer; size <= kMaxBuffer; size *= kGrowth) {
      text.resize(size);
      const uint64_t length = telvo_get_https_response_headers(rid_, text.data(), size);
      if (length > 0) {
        text.resize(length);
        return text;
      }
    }
    return {};  // no header lines
  }

  std::vector<std::pair<std::string, std::string>> headers() const {
    std::vector<std::pair<std::string, std::string>> pairs;
    const std::string text = header_text();
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string_view line(text.data() + start, end - start);
      const size_t colon = line.find(':');
      if (colon != std::string_view::npos)
        pairs.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
      start = end + 1;
    }
    return pairs;
  }

  // The body (NUL bytes kept). Content-Length, when the response has one,
  // sizes the buffer in one go; otherwise it grows until the body fits.
  std::string body() const {
    uint64_t size = kFirstBuffer;
    for (const auto& [name, value] : headers()) {
      if (!equal_ignoring_case(name, "Content-Length")) continue;
      char* end = nullptr;
      const unsigned long long length = std::strtoull(value.c_str(), &end, 10);
      if (end != value.c_str() && length < kMaxBuffer) size = length + 1;
    }
    for (; size <= kMaxBuffer; size *= kGrowth) {
      // Left uninitialised: large buffers then cost nothing until written.
      const std::unique_ptr<char[]> buffer(new char[size]);
      const int64_t length = telvo_get_https_response_data(rid_, nullptr, buffer.get(), size);
      if (length > 0) return std::string(buffer.get(), static_cast<size_t>(length));
      if (size == 1) break;  // Content-Length: 0
    }
    return {};
  }

 private:
  static constexpr uint64_t kFirstBuffer = 16 * 1024;
  static constexpr uint64_t kMaxBuffer = 256 * 1024 * 1024;
  static constexpr uint64_t kGrowth = 8;

  static bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
      if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
  }

  int32_t rid_;
};

}  // namespace host

namespace {

std::string preview(const std::string& body) {
  std::string shown;
  for (char c : body.substr(0, 100)) shown += (c >= 32 && c < 127) ? c : '.';
  return shown;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string post_body;
  bool post = false;
  if (args.size() >= 2 && args[0] == "--post") {
    post = true;
    post_body = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) {
    std::fprintf(stderr, "usage: cpp_host [--post TEXT] URL...\n");
    return 2;
  }

  try {
    host::Service service;
    std::vector<host::Request> requests;
    for (const std::string& url : args) {
      if (post)
        requests.emplace_back("POST", url, "Content-Type: text/plain", post_body);
      else
        requests.emplace_back("GET", url);
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<bool> done(requests.size(), false);
    size_t pending = requests.size();
    int failed = 0;
    while (pending > 0 && std::chrono::steady_clock::now() < deadline) {
      for (size_t i = 0; i < requests.size(); ++i) {
        const host::Request& request = requests[i];
        if (done[i]) continue;
        const host::Status status = request.status();
        if (status == host::Status::Pending) continue;
        done[i] = true;
        --pending;
        if (status == host::Status::Failed) {
          ++failed;
          std::printf("rid %d failed: libcurl code %d  %s\n", request.rid(), request.code(),
                      args[i].c_str());
          continue;
        }
        const std::string body = request.body();
        std::printf("rid %d: code %d, %zu header lines, %zu body bytes  %s\n", request.rid(),
                    request.code(), request.headers().size(), body.size(), args[i].c_str());
        std::printf("  body: %s\n", preview(body).c_str());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (pending > 0) {
      std::printf("%zu requests still pending at the deadline\n", pending);
      failed += static_cast<int>(pending);
    }
    // The requests are deleted here, before the service shuts down.
    requests.clear();
    return failed > 0 ? 1 : 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "cpp_host: %s\n", error.what());
    return 1;
  }
}
