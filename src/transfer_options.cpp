#include "transfer_options.h"

#include "transfer.h"

namespace telvo {

void apply_options(CURL* handle, const Request& request) {
  const RequestOptions& options = request.options;
  if (options.timeout_ms > 0)
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout_ms));
  if (options.connect_timeout_ms > 0)
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout_ms));
  if (options.max_redirects > 0) {
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
    // libcurl sends Authorization and Cookie lines of the host's only to the
    // host, port and scheme of the first URL (CURLOPT_UNRESTRICTED_AUTH
    // stays off); the tests hold it to that.
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS,
                     static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  }
  // A HEAD response has no body, whatever size it announces.
  if (options.max_response_bytes > 0 && classify_method(request.method) != MethodKind::Head)
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(options.max_response_bytes));
}

}  // namespace telvo
