#include "raw_curl.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace bench {
namespace {

struct Watch {
  const std::atomic<bool>* cancelled;
  const std::atomic<int>* abort;
};

// Amortised growth, as the library's body does it (without its first block
// from the announced length).
struct Body {
  RawResult* result;
  size_t capacity = 0;
};

size_t write_body(char* bytes, size_t size, size_t nmemb, void* userdata) {
  auto& body = *static_cast<Body*>(userdata);
  RawResult& result = *body.result;
  if (nmemb != 0 && size > SIZE_MAX / nmemb) return 0;
  const size_t n = size * nmemb;
  if (result.data_size > SIZE_MAX - 1 - n) return 0;
  const size_t needed = result.data_size + n + 1;
  if (needed > body.capacity) {
    const size_t target = std::max(needed, body.capacity * 2);
    void* grown = std::realloc(result.data, target);
    if (grown == nullptr) return 0;
    result.data = static_cast<char*>(grown);
    body.capacity = target;
  }
  if (n != 0) std::memcpy(result.data + result.data_size, bytes, n);
  result.data_size += n;
  result.data[result.data_size] = '\0';
  return n;
}

// The header lines as they arrive, as the library collects them: those of
// the last response, "Name:value" with the value trimmed.
size_t take_header_line(char* bytes, size_t size, size_t nmemb, void* userdata) {
  auto& result = *static_cast<RawResult*>(userdata);
  const size_t n = size * nmemb;
  std::string_view line(bytes, n);
  if (line.rfind("HTTP/", 0) == 0) {
    result.headers.clear();
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
    value.remove_suffix(1);
  std::string field(line.substr(0, colon));
  field += ':';
  field += value;
  result.headers.push_back(std::move(field));
  return n;
}

int watch_progress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& watch = *static_cast<const Watch*>(userdata);
  const bool stop = watch.cancelled->load(std::memory_order_relaxed) ||
                    watch.abort->load(std::memory_order_relaxed) != 0;
  return stop ? 1 : 0;
}

}  // namespace

RawResult::RawResult(RawResult&& other) noexcept
    : result(other.result),
      code(other.code),
      headers(std::move(other.headers)),
      data(std::exchange(other.data, nullptr)),
      data_size(std::exchange(other.data_size, 0)) {}

RawResult& RawResult::operator=(RawResult&& other) noexcept {
  if (this != &other) {
    std::free(data);
    result = other.result;
    code = other.code;
    headers = std::move(other.headers);
    data = std::exchange(other.data, nullptr);
    data_size = std::exchange(other.data_size, 0);
  }
  return *this;
}

RawResult::~RawResult() { std::free(data); }

RawCurl::RawCurl() : handle_(curl_easy_init()) {
  if (handle_ == nullptr) throw std::runtime_error("curl_easy_init failed");
}

RawCurl::~RawCurl() { curl_easy_cleanup(handle_); }

RawResult RawCurl::get(const std::string& url, const std::vector<std::string>& header_lines) {
  RawResult out;
  curl_easy_reset(handle_);
  curl_slist* list = nullptr;
  for (const std::string& line : header_lines) {
    curl_slist* longer = curl_slist_append(list, line.c_str());
    if (longer == nullptr) {
      curl_slist_free_all(list);
      out.result = CURLE_OUT_OF_MEMORY;
      return out;
    }
    list = longer;
  }
  Watch watch{&cancelled_, &abort_};
  Body body{&out};
  curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, take_header_line);
  curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &out);
  curl_easy_setopt(handle_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYHOST, 2L);
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(handle_, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT, 300L);
  curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, watch_progress);
  curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, &watch);
  if (list != nullptr) curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, list);

  out.result = curl_easy_perform(handle_);
  if (out.result == CURLE_OK)
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &out.code);
  else
    out.headers.clear();
  curl_slist_free_all(list);
  return out;
}

}  // namespace bench
