#include "transfer_progress.h"

#include <cstring>

namespace telvo {
namespace {

// The Content-Length of the response being received, or -1: unknown, or a
// redirect response that libcurl will follow (its size is not the one the
// host waits for).
int64_t expected_length(CURL* handle, const Request& request) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) return -1;
  if (length >= 0 && request.options.max_redirects > 0) {
    char* target = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr)
      return -1;
  }
  return length;
}

}  // namespace

void publish_progress(CURL* handle, Request& request, curl_off_t sent) {
  Progress& progress = request.progress;
  Progress::raise(progress.bytes_sent, sent);
  long redirects = 0;
  if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_COUNT, &redirects) == CURLE_OK)
    Progress::raise(progress.redirects, redirects);
  const int64_t expected = expected_length(handle, request);
  if (expected >= 0) progress.bytes_expected.store(expected, std::memory_order_relaxed);
}

void publish_start(Request& request) {
  request.progress.queued.fix(microseconds_since(request.submitted));
}

void publish_end(CURL* handle, Request& request) {
  Progress& progress = request.progress;
  if (handle != nullptr) {
    curl_off_t sent = 0;
    curl_easy_getinfo(handle, CURLINFO_SIZE_UPLOAD_T, &sent);
    publish_progress(handle, request, sent);
  }
  Progress::raise(progress.bytes_received, static_cast<int64_t>(request.data_size));
  const int64_t queued = progress.queued.fixed();
  progress.transferred.fix(microseconds_since(request.submitted) - queued);
}

void record_failure_text(Request& request, CURLcode result, const char* error_buffer) {
  const char* text = error_buffer != nullptr && error_buffer[0] != '\0'
                         ? error_buffer
                         : curl_easy_strerror(result);
  try {
    request.error_text = text;
  } catch (...) {
    request.error_text.clear();
  }
}

}  // namespace telvo
