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
#include "redirect.h"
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

// How long libcurl waits for a "100 Continue" before it sends a body
// anyway (it asks for one before a body of over 1 MiB on HTTP/1.1). Set
// explicitly, since the stall rule leaves this wait out: the library is the
// one waiting then, not the server.
constexpr std::chrono::milliseconds kContinueWait{1000};

// Why a callback or the transfer's own rules ended it, where libcurl's code
// and text would not tell.
enum class EndedBy {
  Libcurl,           // libcurl's code and text say it
  OutOfMemory,       // a callback ran out
  Stall,             // the stall rule
  Deadline,          // the time-out ran out between two hops
  AnnouncedTooLong,  // Content-Length above max_response_bytes
  GrewTooLong,       // the body grew past max_response_bytes
  TooManyRedirects,  // one more redirect than max_redirects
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
        started(Clock::now()),
        last_byte(started) {}

  // The callbacks only note that bytes came or went, many times per
  // transfer; the next stall check, which comes right after them, dates
  // it, so that they never read the clock.
  void saw_bytes() { bytes_since_check = true; }
  // The silence allowed now: libcurl's own wait for a "100 Continue" is
  // not the server's, so a hop that has a body to send and has sent none
  // of it yet gets that wait on top.
  Clock::duration allowed_silence() const {
    return hop.sends_body && published_sent == 0 ? stall_limit + kContinueWait : stall_limit;
  }
  bool stalled(Clock::time_point now) {
    if (bytes_since_check) {
      last_byte = now;
      bytes_since_check = false;
    }
    return now - last_byte >= allowed_silence();
  }
  // Ends the transfer for a reason of its own: a callback then returns
  // libcurl's failure value.
  void end(EndedBy why, CURLcode code) {
    ended_by = why;
    ended_code = code;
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
  const Clock::time_point started;
  Clock::time_point last_byte;
  bool bytes_since_check = false;
  // The request line being sent, and the redirects followed before it.
  Hop hop;
  int64_t redirects = 0;
  // The target of the response being received when the transfer follows
  // it: its body is not the host's, so it is neither kept nor capped.
  std::string follow;
  // The progress callback's upload figure as it last saw it.
  curl_off_t published_sent = 0;
  EndedBy ended_by = EndedBy::Libcurl;
  CURLcode ended_code = CURLE_OK;
  int64_t announced = -1;  // the length that AnnouncedTooLong refers to
};

size_t write_body(char* bytes, size_t size, size_t nmemb, void* userdata) {
  auto& transfer = *static_cast<Transfer*>(userdata);
  if (nmemb != 0 && size > SIZE_MAX / nmemb) return 0;
  const size_t n = size * nmemb;
  transfer.saw_bytes();
  if (!transfer.follow.empty()) return n;  // a redirect's page
  Request& request = transfer.request;
  // A body without Content-Length (or longer than announced) is held to the
  // cap here, before it is stored: the bytes kept never exceed it.
  const uint64_t cap = static_cast<uint64_t>(request.options.max_response_bytes);
  if (cap != 0 && n > cap - request.data_size) {
    transfer.end(EndedBy::GrewTooLong, CURLE_FILESIZE_EXCEEDED);
    return 0;
  }
  if (!transfer.body.append(bytes, n, transfer.announced)) return 0;  // libcurl: code 23
  request.progress.bytes_received.store(static_cast<int64_t>(request.data_size),
                                        std::memory_order_relaxed);
  return n;
}

// At the end of the header block of a response that is not informational:
// whether the transfer follows it, and if not (it is the host's response),
// its announced length, published and held to the cap at once. False
// ends the transfer.
bool header_complete(Transfer& transfer) {
  Request& request = transfer.request;
  long code = 0;
  curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &code);
  // libcurl tells where a redirect leads only once its transfer is done,
  // too late to leave its page out of the body.
  if (request.options.max_redirects > 0 && leads_on(code) &&
      resolve_location(transfer.hop.url, transfer.headers.field("Location"), transfer.follow)) {
    if (transfer.redirects < request.options.max_redirects) return true;
    transfer.follow.clear();
    transfer.end(EndedBy::TooManyRedirects, CURLE_TOO_MANY_REDIRECTS);
    return false;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  transfer.announced = length;
  if (length < 0) return true;
  request.progress.bytes_expected.store(length, std::memory_order_relaxed);
  const int64_t cap = request.options.max_response_bytes;
  if (cap > 0 && length > cap && transfer.hop.method != MethodKind::Head) {
    transfer.end(EndedBy::AnnouncedTooLong, CURLE_FILESIZE_EXCEEDED);
    return false;
  }
  return true;
}

// Called once per header line, so a reply of any number of lines is
// collected in one pass, and a stop is honoured between any two of them.
size_t take_header_line(char* bytes, size_t size, size_t nmemb, void* userdata) {
  auto& transfer = *static_cast<Transfer*>(userdata);
  const size_t n = size * nmemb;
  transfer.saw_bytes();
  if (transfer.watch.stop_requested()) {
    transfer.end(EndedBy::Libcurl, CURLE_ABORTED_BY_CALLBACK);
    return 0;
  }
  const std::string_view line(bytes, n);
  long code = 0;
  if (transfer.headers.reads_response_code(line))
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &code);
  try {
    if (transfer.headers.take(line, code) && !header_complete(transfer)) return 0;
  } catch (const std::bad_alloc&) {
    transfer.end(EndedBy::OutOfMemory, CURLE_OUT_OF_MEMORY);
    return 0;
  }
  return n;
}

int watch_progress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto& transfer = *static_cast<Transfer*>(userdata);
  if (uploaded != transfer.published_sent) {
    transfer.saw_bytes();
    transfer.published_sent = uploaded;
    publish_sent(transfer.request, uploaded);
  }
  if (transfer.watch.stop_in_run_only) return 0;
  if (transfer.watch.stop_requested()) return 1;
  if (!transfer.run_applies_stall_rule && transfer.stalled(Clock::now())) {
    transfer.end(EndedBy::Stall, CURLE_OPERATION_TIMEDOUT);
    return 1;
  }
  return 0;
}

void collect_results(CURL* handle, Transfer& transfer) {
  if (!transfer.follow.empty()) return;  // the next hop's are the results
  long code = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
  transfer.request.response_code = static_cast<int32_t>(code);
  transfer.request.response_headers = transfer.headers.release();
}

// How long the loop may wait for libcurl's sockets: until the stall limit
// would be reached, and never more than a second.
int poll_timeout_ms(const Transfer& transfer, Clock::time_point now) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(transfer.last_byte +
                                                                 transfer.allowed_silence() - now);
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
      if (!stop) transfer.end(EndedBy::Stall, result);  // for its error text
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

void set_method(CURL* handle, const Request& request, const Hop& hop) {
  if (hop.method == MethodKind::Head) curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  if (hop.method == MethodKind::Custom)
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (hop.sends_body) {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.c_str());
  }
}

void configure(CURL* handle, Request& request, curl_slist* header_list, Transfer* transfer,
               int64_t time_left_ms) {
  curl_easy_setopt(handle, CURLOPT_URL, transfer->hop.url.c_str());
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
  curl_easy_setopt(handle, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(kContinueWait.count()));
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, watch_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, transfer);
  if (header_list != nullptr) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list);
  set_method(handle, request, transfer->hop);
  // After the defaults above, which it may override.
  apply_options(handle, request, time_left_ms);
}

// The error text of a failure that a callback or the transfer's own rules
// caused, which libcurl's own buffer does not describe.
void describe(const Transfer& transfer, char* buffer, size_t size) {
  const RequestOptions& options = transfer.request.options;
  switch (transfer.ended_by) {
    case EndedBy::Stall:
      std::snprintf(buffer, size, "Stalled: no byte received or sent for %lld s",
                    static_cast<long long>(options.stall_seconds));
      return;
    case EndedBy::Deadline:
      std::snprintf(buffer, size, "Operation timed out after %lld milliseconds",
                    static_cast<long long>(options.timeout_ms));
      return;
    case EndedBy::AnnouncedTooLong:
      std::snprintf(buffer, size,
                    "Maximum file size exceeded: the response announces %lld bytes, more than "
                    "%lld",
                    static_cast<long long>(transfer.announced),
                    static_cast<long long>(options.max_response_bytes));
      return;
    case EndedBy::GrewTooLong:
      std::snprintf(buffer, size, "Maximum file size exceeded: the body grew past %lld bytes",
                    static_cast<long long>(options.max_response_bytes));
      return;
    case EndedBy::TooManyRedirects:
      std::snprintf(buffer, size, "Maximum (%lld) redirects followed",
                    static_cast<long long>(options.max_redirects));
      return;
    case EndedBy::Libcurl:
    case EndedBy::OutOfMemory:
      break;
  }
  buffer[0] = '\0';  // libcurl's text for the code
}

// Milliseconds left of the request's time-out (at least 1 while any is),
// 0 once it has run out; a value above any while it has none.
int64_t time_left_ms(const Transfer& transfer) {
  const int64_t limit = transfer.request.options.timeout_ms;
  if (limit == 0) return INT64_MAX;
  const auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - transfer.started);
  return std::max<int64_t>(limit - spent.count(), 0);
}

// Sets the handle up for the transfer's hop: the first, or the one the
// last response led to. A failure leaves nothing to free.
CURLcode start_hop(Transfer& transfer, const std::atomic<Abort>& abort, curl_slist*& header_list,
                   char* error_buffer) {
  const int64_t left = time_left_ms(transfer);
  if (left == 0) {
    transfer.end(EndedBy::Deadline, CURLE_OPERATION_TIMEDOUT);
    return CURLE_OPERATION_TIMEDOUT;
  }
  curl_slist* fresh = nullptr;
  const CURLcode built = build_request_headers(transfer.request, transfer.hop, abort, &fresh);
  if (built != CURLE_OK) return built;
  curl_slist_free_all(header_list);
  header_list = fresh;
  curl_easy_reset(transfer.handle);
  configure(transfer.handle, transfer.request, header_list, &transfer, left);
  curl_easy_setopt(transfer.handle, CURLOPT_ERRORBUFFER, error_buffer);
  return CURLE_OK;
}

// After a hop that ended with a response the transfer follows: the next.
CURLcode follow(Transfer& transfer, const std::atomic<Abort>& abort, curl_slist*& header_list,
                char* error_buffer) {
  long code = 0;
  curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &code);
  try {
    transfer.hop = next_hop(transfer.request, transfer.hop, code, std::move(transfer.follow));
  } catch (const std::bad_alloc&) {
    return CURLE_OUT_OF_MEMORY;
  }
  transfer.follow.clear();
  transfer.announced = -1;
  Progress::raise(transfer.request.progress.redirects, ++transfer.redirects);
  return start_hop(transfer, abort, header_list, error_buffer);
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
  char error_buffer[CURL_ERROR_SIZE] = "";
  curl_slist* header_list = nullptr;
  CURLcode result = CURLE_OK;
  {
    Transfer transfer(request, handle, multi, abort, spares);
    try {
      transfer.hop = first_hop(request);
      result = start_hop(transfer, abort, header_list, error_buffer);
    } catch (const std::bad_alloc&) {
      result = CURLE_OUT_OF_MEMORY;
    }
    while (result == CURLE_OK) {
      result = run(handle, multi, transfer, left);
      if (result != CURLE_OK || transfer.follow.empty()) break;
      result = follow(transfer, abort, header_list, error_buffer);
    }
    // The buffer goes with this call; the handle lives on (a handle left in
    // its lookup forgot it already).
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    if (result != CURLE_OK && transfer.ended_code != CURLE_OK) {
      result = transfer.ended_code;
      describe(transfer, error_buffer, sizeof error_buffer);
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
