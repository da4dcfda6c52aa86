// The record of one request: what the host asked for and what came back.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace telvo {

// A transfer that neither receives nor sends a byte for this long fails
// with CURLE_OPERATION_TIMEDOUT; otherwise one stalled server would hold
// every later request.
inline constexpr uint32_t kDefaultStallSeconds = 300;

enum class RequestStatus : int32_t {
  Created = -3,
  Queued = -2,
  Running = 1,
  Succeeded = 0,
  Failed = -1,
};

// Splits at LF. CR bytes stay in their line; nothing is trimmed or dropped;
// text after the last LF becomes a line only when it is not empty.
std::vector<std::string> split_lines(std::string_view text);

struct Request {
  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request();

  RequestStatus load_status() const { return status.load(std::memory_order_acquire); }
  // Release ordering: a reader that sees a final status sees every result.
  void store_status(RequestStatus s) { status.store(s, std::memory_order_release); }
  bool finished() const {
    RequestStatus s = load_status();
    return s == RequestStatus::Succeeded || s == RequestStatus::Failed;
  }

  // Length of the response header text: every line followed by LF.
  uint64_t header_text_size() const;
  // Writes exactly header_text_size() bytes to `out`.
  void copy_header_text(char* out) const;

  // Set before the record is shared, constant afterwards.
  int32_t rid = 0;
  std::string method;
  std::string url;
  std::vector<std::string> headers;
  std::string body;
  uint32_t stall_seconds = kDefaultStallSeconds;  // at least 1

  std::atomic<RequestStatus> status{RequestStatus::Created};
  // The host deleted the request: never start it, abort it if it runs.
  std::atomic<bool> cancelled{false};

  // Written by the worker alone while Running; constant once the status is
  // final, and read by other threads only after they have seen that status.
  int32_t response_code = 0;
  std::vector<std::string> response_headers;
  char* data = nullptr;  // realloc'd, NUL after the last byte; freed with free()
  uint64_t data_size = 0;
};

// Builds a Queued record with rid 0. Throws std::bad_alloc.
std::shared_ptr<Request> build_request(std::string_view method, std::string_view url,
                                       std::string_view header_text, std::string_view body);

}  // namespace telvo
