#include "transfer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics.h"
#include "platform.h"
#include "request_headers.h"
#include "response_body.h"
#include "response_headers.h"
#include "transfer_options.h"
#include "transfer_progress.h"

namespace telvo {
namespace {

using Clock = std::chrono::steady_clock;

struct Watch {
  const Request* request;
  const std::atomic<Abort>* abort;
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

// What the callbacks of one transfer share, on the worker's stack for as
// long as the transfer runs.
struct Transfer {
  Transfer(Request& r, CURL* h, CURLM* multi, const std::atomic<Abort>& abort, SpareBlocks* spares)
      : request(r),
        handle(h),
        watch{&r, &abort, multi != nullptr && !lookup_threads_may_outlive_transfers()},
        run_applies_stall_rule(multi != nullptr),
        body(r, spares),
        stall_limit(std::chrono::seconds(r.options.stall_seconds)),
        last_byte(Clock::now()) {}

  // The callbacks only note that bytes came or went, many times per
  // transfer; the next stall check, which comes right after them, dates
  // it, so that they never read the clock.
  void saw_bytes() { bytes_since_check = true; }
  bool stalled(Clock::time_point now) {
    if (bytes_since_check) {
      last_byte = now;
      bytes_since_check = false;
    }
    return now - last_byte >= stall_limit;
  }

  Request& request;
  CURL* handle;
  Watch watch;
  // run() checks the stall rule after every turn of its loop; without a
  // multi handle the progress callback does.
  const bool run_applies_stall_rule;
  ResponseHeaders headers;
  ResponseBody body;
  // The stall rule: measured from the last byte received or sent, or from
  // the start while none has been.
  const Clock::duration stall_limit;
  Clock::time_point last_byte;
  bool bytes_since_check = false;
  // The progress callback's figures (downloads, then uploads: total, so far)
  // as it last saw them; none of them yet, but nothing uploaded.
  std::array<curl_off_t, 4> published{-1, -1, -1, 0};
  // Why a callback ended the transfer, when libcurl's own code would not
  // tell: its header callback can only report a write error.
  CURLcode ended_by = CURLE_OK;
};

size_t write_body(char* bytes, size_t size, size_t nmemb, void* userdata) {
  auto& transfer = *static_cast<Transfer*>(userdata);
  if (nmemb != 0 && size > SIZE_MAX / nmemb) return 0;
  const size_t n = size * nmemb;
  transfer.saw_bytes();
  Request& request = transfer.request;
  // A body without Content-Length (or longer than announced) is held to the
  // cap here, before it is stored: the bytes kept never exceed it.
  const uint64_t cap = static_cast<uint64_t>(request.options.max_response_bytes);
  if (cap != 0 && n > cap - request.data_size) {
    transfer.ended_by = CURLE_FILESIZE_EXCEEDED;
    return 0;
  }
  curl_off_t announced = -1;
  curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (!transfer.body.append(bytes, n, announced)) return 0;  // libcurl ends it with code 23
  request.progress.bytes_received.store(static_cast<int64_t>(request.data_size),
                                        std::memory_order_relaxed);
  return n;
}

// Called once per header line, so a reply of any number of lines is
// collected in one pass, and a stop is honoured between any two of them.
size_t take_header_line(char* bytes, size_t size, size_t nmemb, void* userdata) {
  auto& transfer = *static_cast<Transfer*>(userdata);
  const size_t n = size * nmemb;
  transfer.saw_bytes();
  if (transfer.watch.stop_requested()) {
    transfer.ended_by = CURLE_ABORTED_BY_CALLBACK;
    return 0;
  }
  const std::string_view line(bytes, n);
  long code = 0;
  if (transfer.headers.reads_response_code(line))
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &code);
  try {
    transfer.headers.take(line, code);
  } catch (const std::bad_alloc&) {
    transfer.ended_by = CURLE_OUT_OF_MEMORY;
    return 0;
  }
  return n;
}

int watch_progress(void* userdata, curl_off_t download_total, curl_off_t downloaded,
                   curl_off_t upload_total, curl_off_t uploaded) {
  auto& transfer = *static_cast<Transfer*>(userdata);
  if (uploaded != transfer.published[3]) transfer.saw_bytes();
  // libcurl calls this many times per transfer, mostly with nothing new: a
  // new response (a redirect followed, the header arrived) or new bytes
  // change one of its figures.
  const std::array<curl_off_t, 4> figures{download_total, downloaded, upload_total, uploaded};
  if (figures != transfer.published) {
    transfer.published = figures;
    publish_progress(transfer.handle, transfer.request, uploaded);
  }
  if (transfer.watch.stop_in_run_only) return 0;
  if (transfer.watch.stop_requested()) return 1;
  if (!transfer.run_applies_stall_rule && transfer.stalled(Clock::now())) {
    transfer.ended_by = CURLE_OPERATION_TIMEDOUT;
    return 1;
  }
  return 0;
}

void collect_results(CURL* handle, Transfer& transfer) {
  long code = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
  transfer.request.response_code = static_cast<int32_t>(code);
  transfer.request.response_headers = transfer.headers.release();
}

// How long the loop may wait for libcurl's sockets: until the stall limit
// would be reached, and never more than a second.
int poll_timeout_ms(const Transfer& transfer, Clock::time_point now) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(transfer.last_byte + transfer.stall_limit - now);
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 1, 1000));
}

// A body that arrives for a handle left in its lookup (see leave_in_lookup)
// has nowhere to go.
size_t refuse_body(char*, size_t, size_t, void*) { return 0; }

// What configure() points the handle at (the request, the watch, the header
// list) is gone once perform() returns, but a handle left in its lookup is
// cleaned up later: it must then point at none of it.
void forget_request(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, static_cast<curl_xferinfo_callback>(nullptr));
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, static_cast<void*>(nullptr));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, refuse_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, refuse_body);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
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
// instead of waiting for libcurl's next progress call, and so that the
// stall rule is applied to the millisecond. Without a multi handle the
// progress callback applies both, within about a second. The multi handle
// also keeps the connections alive between transfers.
// The results are collected before the handle leaves the multi handle.
CURLcode run(CURL*& handle, CURLM*& multi, Transfer& transfer, LeftInLookup& stuck) {
  if (multi == nullptr) {
    const CURLcode result = curl_easy_perform(handle);
    if (result == CURLE_OK) collect_results(handle, transfer);
    return result;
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
      if (result == CURLE_OK) collect_results(handle, transfer);
      break;
    }
    const Clock::time_point now = Clock::now();
    const bool stop = transfer.watch.stop_requested();
    if (stop || transfer.stalled(now)) {
      result = stop ? CURLE_ABORTED_BY_CALLBACK : CURLE_OPERATION_TIMEDOUT;
      if (result == CURLE_OPERATION_TIMEDOUT) transfer.ended_by = result;  // for its error text
      if (leave_in_lookup(handle, multi, stuck)) return result;
      break;
    }
    // A socket that became ready had bytes for libcurl, or took some: that
    // also counts the bytes no callback sees (TLS records, chunk sizes).
    int ready = 0;
    curl_multi_poll(multi, nullptr, 0, poll_timeout_ms(transfer, now), &ready);
    if (ready > 0) transfer.saw_bytes();
  }
  curl_multi_remove_handle(multi, handle);
  return result;
}

void set_method(CURL* handle, const Request& request) {
  const MethodKind kind = classify_method(request.method);
  if (kind == MethodKind::Head) curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  if (kind == MethodKind::Custom)
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (sends_body(request)) {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.c_str());
  }
}

void configure(CURL* handle, Request& request, curl_slist* header_list, Transfer* transfer) {
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, transfer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, take_header_line);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, transfer);
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // Schannel fails the handshake when the revocation servers cannot be
  // reached (behind many firewalls); browsers go on unless the certificate
  // is known to be revoked. Other TLS backends ignore the bit.
  curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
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
  // The stall rule is applied by the transfer itself (libcurl's low-speed
  // check averages, and cuts off a live trickle); a connection that takes
  // as long fails the same way, also where the limit is above libcurl's
  // default connect time-out.
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT,
                   static_cast<long>(request.options.stall_seconds));
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, watch_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, transfer);
  if (header_list != nullptr) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list);
  set_method(handle, request);
  apply_options(handle, request);  // after the defaults above, which it may override
}

// The error text of a failure that a callback or the stall rule caused,
// which libcurl's own buffer does not describe.
void describe(CURLcode ended_by, const Request& request, char* buffer, size_t size) {
  if (ended_by == CURLE_FILESIZE_EXCEEDED)
    std::snprintf(buffer, size, "Maximum file size exceeded: the body grew past %lld bytes",
                  static_cast<long long>(request.options.max_response_bytes));
  else if (ended_by == CURLE_OPERATION_TIMEDOUT)
    std::snprintf(buffer, size, "Stalled: no byte received or sent for %lld s",
                  static_cast<long long>(request.options.stall_seconds));
  else
    buffer[0] = '\0';  // libcurl's text for the code
}

void fail(Request& request, CURLcode result, const std::atomic<Abort>& abort, CURL* handle,
          const char* error_buffer) {
  // Nobody is left to care about a transfer stopped for a delete or an
  // unload, so only other failures are reported.
  const bool silent = result == CURLE_ABORTED_BY_CALLBACK &&
                      (request.cancelled.load(std::memory_order_relaxed) ||
                       abort.load(std::memory_order_relaxed) == Abort::Unload);
  if (!silent)
    diagnose("telvo: ERROR: curl_easy_perform() failed: %s\n\n", curl_easy_strerror(result));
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
                     const std::atomic<Abort>& abort, SpareBlocks* spares) {
  LeftInLookup left;
  publish_start(request);
  if (handle == nullptr) {
    fail(request, CURLE_BAD_FUNCTION_ARGUMENT, abort, nullptr, nullptr);
    return left;
  }
  curl_easy_reset(handle);

  char error_buffer[CURL_ERROR_SIZE] = "";
  curl_slist* header_list = nullptr;
  CURLcode result = build_request_headers(request, abort, &header_list);
  if (result == CURLE_OK) {
    Transfer transfer(request, handle, multi, abort, spares);
    configure(handle, request, header_list, &transfer);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    result = run(handle, multi, transfer, left);
    // The buffer goes with this call; the handle lives on (a handle left in
    // its lookup forgot it already).
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    if (result != CURLE_OK && transfer.ended_by != CURLE_OK) {
      result = transfer.ended_by;
      describe(result, request, error_buffer, sizeof error_buffer);
    }
    transfer.body.finish();
  }
  curl_slist_free_all(header_list);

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
