#include "transfer.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform.h"
#include "transfer_options.h"
#include "transfer_progress.h"

namespace telvo {
namespace {

// A server that sends no byte for this long ends the transfer with code 28;
// otherwise one stalled server would hold every later request.
constexpr long kStallSeconds = 300;

struct Watch {
  Request* request;
  const std::atomic<Abort>* abort;
  CURL* handle;
  // Where libcurl's lookup thread cannot be left alone, only run() stops a
  // transfer on a multi handle: an abort from the progress callback during
  // a name lookup would wait for the lookup inside curl_multi_perform,
  // where run() cannot leave it (see leave_in_lookup).
  bool stop_in_run_only;
  bool stop_requested() const {
    return request->cancelled.load(std::memory_order_relaxed) ||
           abort->load(std::memory_order_relaxed) != Abort::None;
  }
};

size_t write_body(char* bytes, size_t size, size_t nmemb, void* userdata) {
  auto& request = *static_cast<Request*>(userdata);
  if (nmemb != 0 && size > SIZE_MAX / nmemb) return 0;
  const size_t n = size * nmemb;
  // A body without Content-Length (or one longer than announced) is held to
  // the cap here; the bytes kept never exceed it.
  const uint64_t cap = static_cast<uint64_t>(request.options.max_response_bytes);
  if (cap != 0 && n > cap - request.data_size) {
    request.body_over_cap = true;
    return 0;
  }
  if (request.data_size > SIZE_MAX - 1 - n) return 0;
  void* grown = std::realloc(request.data, request.data_size + n + 1);
  if (grown == nullptr) return 0;  // libcurl ends the transfer with code 23
  request.data = static_cast<char*>(grown);
  if (n != 0) std::memcpy(request.data + request.data_size, bytes, n);
  request.data_size += n;
  request.data[request.data_size] = '\0';
  request.progress.bytes_received.store(static_cast<int64_t>(request.data_size),
                                        std::memory_order_relaxed);
  return n;
}

int watch_progress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
  const auto& watch = *static_cast<const Watch*>(userdata);
  publish_progress(watch.handle, *watch.request, sent);
  return !watch.stop_in_run_only && watch.stop_requested() ? 1 : 0;
}

// A body that arrives for a handle left in its lookup (see leave_in_lookup)
// has nowhere to go.
size_t refuse_body(char*, size_t, size_t, void*) { return 0; }

CURLcode collect_results(CURL* handle, Request& request) {
  long code = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
  request.response_code = static_cast<int32_t>(code);
  try {
    std::vector<std::string> lines;
    // Request -1 is the last one: when libcurl retries on a fresh
    // connection, the response that was received is not request 0.
    for (curl_header* field = nullptr;
         (field = curl_easy_nextheader(handle, CURLH_HEADER, -1, field)) != nullptr;) {
      std::string line(field->name);
      line += ':';
      line += field->value;
      lines.push_back(std::move(line));
    }
    request.response_headers = std::move(lines);
  } catch (const std::bad_alloc&) {
    return CURLE_OUT_OF_MEMORY;
  }
  return CURLE_OK;
}

// What configure() points the handle at (the request, the watch, the header
// list) is gone once perform() returns, but a handle left in its lookup is
// cleaned up later: it must then point at none of it.
void forget_request(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, static_cast<curl_xferinfo_callback>(nullptr));
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, static_cast<void*>(nullptr));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, refuse_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, static_cast<void*>(nullptr));
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
}

// True until libcurl has the addresses, looked up or from its cache: the
// time of the lookup is 0 from the start of a transfer and at least 1 us
// once they are there.
bool lookup_pending(CURL* handle) {
  curl_off_t took = 0;
  return curl_easy_getinfo(handle, CURLINFO_NAMELOOKUP_TIME_T, &took) == CURLE_OK && took == 0;
}

// Whether curl_global_init and curl_global_cleanup may run on two threads
// at once. Asked on the worker only.
bool global_init_is_thread_safe() {
  static const bool safe =
      (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_THREADSAFE) != 0;
  return safe;
}

// For a transfer that has stopped: removing the handle from `multi` during
// a name lookup waits for libcurl's lookup thread (multi_done joins it,
// unless CURLOPT_QUICK_EXIT is set), as long as the lookup's own time-out.
// Where that thread cannot be left alone, both handles are left as they are
// and fresh ones take their place. The left ones keep a reference to
// libcurl's global state, taken now, before a host can shut down: they are
// cleaned up after that host's curl_global_cleanup.
bool leave_in_lookup(CURL*& handle, CURLM*& multi, LeftInLookup& left) {
  if (lookup_threads_may_outlive_transfers() || !lookup_pending(handle) ||
      !global_init_is_thread_safe())
    return false;
  CURL* fresh = curl_easy_init();
  CURLM* fresh_multi = fresh != nullptr ? curl_multi_init() : nullptr;
  if (fresh_multi == nullptr || curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
    if (fresh_multi != nullptr) curl_multi_cleanup(fresh_multi);
    curl_easy_cleanup(fresh);
    return false;
  }
  forget_request(handle);
  left = LeftInLookup{handle, multi};
  handle = fresh;
  multi = fresh_multi;
  return true;
}

void clean_up_left(const LeftInLookup& left) {
  curl_multi_remove_handle(left.multi, left.handle);  // returns once the lookup has ended
  curl_easy_cleanup(left.handle);
  curl_multi_cleanup(left.multi);
  curl_global_cleanup();
}

// curl_easy_perform, but on the service's multi handle, so that whoever
// asks the transfer to stop can wake it at once with curl_multi_wakeup
// instead of waiting for libcurl's next progress call. The multi handle
// also keeps the connections alive between transfers.
// The results are collected before the handle leaves the multi handle.
CURLcode run(CURL*& handle, CURLM*& multi, Request& request, const Watch& watch,
             LeftInLookup& stuck) {
  if (multi == nullptr) {
    const CURLcode result = curl_easy_perform(handle);
    return result == CURLE_OK ? collect_results(handle, request) : result;
  }
  if (curl_multi_add_handle(multi, handle) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == handle)
          result = message->data.result;
      }
      if (result == CURLE_OK) result = collect_results(handle, request);
      break;
    }
    if (watch.stop_requested()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      if (leave_in_lookup(handle, multi, stuck)) return result;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  curl_multi_remove_handle(multi, handle);
  return result;
}

// Sends the lines unchanged but for one CR that ends a line: hosts on
// Windows separate lines with CRLF, and a CR before libcurl's own CRLF ends
// the server's header block early and corrupts the kept-alive connection.
CURLcode build_header_list(const std::vector<std::string>& lines, curl_slist** out) {
  curl_slist* list = nullptr;
  try {
    std::string trimmed;
    for (const std::string& line : lines) {
      const char* wire = line.c_str();
      if (!line.empty() && line.back() == '\r') {
        trimmed.assign(line, 0, line.size() - 1);
        wire = trimmed.c_str();
      }
      curl_slist* longer = curl_slist_append(list, wire);
      if (longer == nullptr) throw std::bad_alloc();
      list = longer;
    }
  } catch (const std::bad_alloc&) {
    curl_slist_free_all(list);
    return CURLE_OUT_OF_MEMORY;
  }
  *out = list;
  return CURLE_OK;
}

void set_method(CURL* handle, const Request& request) {
  const MethodKind kind = classify_method(request.method);
  const bool with_body =
      kind == MethodKind::Post || (kind == MethodKind::Custom && !request.body.empty());
  if (kind == MethodKind::Head) curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  if (kind == MethodKind::Custom)
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (with_body) {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.c_str());
  }
}

void configure(CURL* handle, Request& request, curl_slist* header_list, Watch* watch) {
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &request);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
#if LIBCURL_VERSION_NUM >= 0x075700
  // Otherwise a delete, a handle change or an unload during a lookup that
  // never gets an answer would wait for the resolver's own time-out.
  if (lookup_threads_may_outlive_transfers()) curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L);
#endif
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, watch_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, watch);
  if (header_list != nullptr) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list);
  set_method(handle, request);
  apply_options(handle, request);
}

void fail(Request& request, CURLcode result, const std::atomic<Abort>& abort, CURL* handle,
          const char* error_buffer) {
  // Nobody is left to care about a transfer stopped for a delete or an
  // unload, so only other failures are reported.
  const bool silent = result == CURLE_ABORTED_BY_CALLBACK &&
                      (request.cancelled.load(std::memory_order_relaxed) ||
                       abort.load(std::memory_order_relaxed) == Abort::Unload);
  if (!silent)
    std::fprintf(stderr, "telvo: ERROR: curl_easy_perform() failed: %s\n\n",
                 curl_easy_strerror(result));
  request.response_code = static_cast<int32_t>(result);
  request.response_headers.clear();
  record_failure_text(request, result, error_buffer);
  publish_end(handle, request);
  request.store_status(RequestStatus::Failed);
}

}  // namespace

MethodKind classify_method(std::string_view method) {
  if (method.empty() || method[0] < 'A' || method[0] > 'Z') return MethodKind::Default;
  for (char c : method) {
    if ((c < 'A' || c > 'Z') && c != '-' && c != '_') return MethodKind::Default;
  }
  if (method == "GET") return MethodKind::Default;
  if (method == "POST") return MethodKind::Post;
  if (method == "HEAD") return MethodKind::Head;
  return MethodKind::Custom;
}

bool sends_body(const Request& request) {
  const MethodKind kind = classify_method(request.method);
  return kind == MethodKind::Post || (kind == MethodKind::Custom && !request.body.empty());
}

LeftInLookup perform(Request& request, CURL*& handle, CURLM*& multi,
                     const std::atomic<Abort>& abort) {
  LeftInLookup left;
  publish_start(request);
  if (handle == nullptr) {
    request.store_status(RequestStatus::Running);
    fail(request, CURLE_BAD_FUNCTION_ARGUMENT, abort, nullptr, nullptr);
    return left;
  }
  curl_easy_reset(handle);
  request.store_status(RequestStatus::Running);

  char error_buffer[CURL_ERROR_SIZE] = "";
  curl_slist* header_list = nullptr;
  CURLcode result = build_header_list(request.headers, &header_list);
  if (result == CURLE_OK) {
    Watch watch{&request, &abort, handle,
                multi != nullptr && !lookup_threads_may_outlive_transfers()};
    configure(handle, request, header_list, &watch);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    result = run(handle, multi, request, watch, left);
    // The buffer goes with this call; the handle lives on (a handle left in
    // its lookup forgot it already).
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  }
  curl_slist_free_all(header_list);
  if (result == CURLE_WRITE_ERROR && request.body_over_cap) {
    result = CURLE_FILESIZE_EXCEEDED;
    std::snprintf(error_buffer, sizeof error_buffer,
                  "Maximum file size exceeded: the body grew past %lld bytes",
                  static_cast<long long>(request.options.max_response_bytes));
  }

  // A handle left in its lookup is no longer this transfer's to ask.
  CURL* used = left.handle == nullptr ? handle : nullptr;
  if (result != CURLE_OK) {
    fail(request, result, abort, used, error_buffer);
  } else {
    publish_end(used, request);
    request.store_status(RequestStatus::Succeeded);
  }
  return left;
}

void finish_left_lookup(LeftInLookup left) {
  if (left.handle == nullptr) return;
  auto* owned = new (std::nothrow) LeftInLookup(left);
  const auto finish = [](void* context) {
    const std::unique_ptr<LeftInLookup> taken(static_cast<LeftInLookup*>(context));
    clean_up_left(*taken);
  };
  if (owned != nullptr && start_detached_thread(finish, owned)) return;
  delete owned;
  clean_up_left(left);
}

}  // namespace telvo
