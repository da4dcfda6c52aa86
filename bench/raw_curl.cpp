#include "raw_curl.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace bench {
namespace {

struct Watch {
  const std::atomic<bool>* cancelled;
  const std::atomic<int>* abort;
};

size_t write_body(char* bytes, size_t size, size_t nmemb, void* userdata) {
  auto& result = *static_cast<RawResult*>(userdata);
  if (nmemb != 0 && size > SIZE_MAX / nmemb) return 0;
  const size_t n = size * nmemb;
  if (result.data_size > SIZE_MAX - 1 - n) return 0;
  void* grown = std::realloc(result.data, result.data_size + n + 1);
  if (grown == nullptr) return 0;
  result.data = static_cast<char*>(grown);
  if (n != 0) std::memcpy(result.data + result.data_size, bytes, n);
  result.data_size += n;
  result.data[result.data_size] = '\0';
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
  curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYHOST, 2L);
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(handle_, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_TIME, 300L);
  curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, watch_progress);
  curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, &watch);
  if (list != nullptr) curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, list);

  out.result = curl_easy_perform(handle_);
  if (out.result == CURLE_OK) {
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &out.code);
    for (curl_header* field = nullptr;
         (field = curl_easy_nextheader(handle_, CURLH_HEADER, 0, field)) != nullptr;) {
      std::string line(field->name);
      line += ':';
      line += field->value;
      out.headers.push_back(std::move(line));
    }
  }
  curl_slist_free_all(list);
  return out;
}

}  // namespace bench
