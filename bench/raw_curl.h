// The limit of telvo's design: one libcurl handle, reset before every request
// and set up with exactly the options the library's transfer uses.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// What one request leaves behind, kept as the library keeps it in its record.
struct RawResult {
  RawResult() = default;
  RawResult(RawResult&& other) noexcept;
  RawResult& operator=(RawResult&& other) noexcept;
  RawResult(const RawResult&) = delete;
  RawResult& operator=(const RawResult&) = delete;
  ~RawResult();

  CURLcode result = CURLE_OK;
  long code = 0;
  std::vector<std::string> headers;  // "Name:value"
  char* data = nullptr;              // realloc'd, NUL after the last byte
  uint64_t data_size = 0;
};

class RawCurl {
 public:
  RawCurl();
  ~RawCurl();
  RawCurl(const RawCurl&) = delete;
  RawCurl& operator=(const RawCurl&) = delete;

  // A GET with the given request header lines.
  RawResult get(const std::string& url, const std::vector<std::string>& header_lines);

 private:
  CURL* handle_;
  // Stand-ins for the flags the library's progress callback reads.
  std::atomic<bool> cancelled_{false};
  std::atomic<int> abort_{0};
};

}  // namespace bench
