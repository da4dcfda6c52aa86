/*
 * Drives libcurl directly in three ways: one blocking transfer on a reused easy handle, a batch
 * run by the calling thread over a set of handles, and downloads that a background thread restarts
 * until it is told to stop. All three set up their handles through configure, which wires in the
 * same callbacks for body, headers and progress. The body callback either grows a heap buffer
 * owned by the RawResult or wraps around in a buffer lent by the caller. The callbacks hold raw
 * pointers to the result, the Body and the Watch, so these must stay in place until the transfer
 * ends.
 */
#include "raw_curl.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace bench {
namespace {

// Points at two flags of the object that runs the transfer; watch_progress reads them, so that
// object must outlive the transfer.
struct Watch {
  const std::atomic<bool>* cancelled;
  const std::atomic<int>* abort;
};

// Amortised growth, as the library's body does it (without its first block
// from the announced length), or copies into the host's one buffer.
struct Body {
  RawResult* result;
  RawSink sink;
  // Bytes allocated at result->data, terminator included; it stays 0 when a sink is used.
  size_t capacity = 0;
};

// Returning a count other than the one offered makes libcurl end the transfer with a write error,
// which is how overflow and failed allocation are reported.
size_t write_body(char* bytes, size_t size, size_t nmemb, void* userdata) {
  auto& body = *static_cast<Body*>(userdata);
  RawResult& result = *body.result;
  if (nmemb != 0 && size > SIZE_MAX / nmemb) return 0;
  const size_t n = size * nmemb;
  if (body.sink.buffer != nullptr) {
    // The sink is a ring: data_size counts all bytes so far and its remainder is the write
    // position. With a 1048576-byte sink, 1048000 bytes taken and 16384 arriving, 576 go to the
    // end and 15808 to the front.
    for (size_t done = 0; done < n;) {
      const size_t at = static_cast<size_t>(result.data_size % body.sink.size);
      const size_t piece = std::min(n - done, body.sink.size - at);
      std::memcpy(body.sink.buffer + at, bytes + done, piece);
      done += piece;
      result.data_size += piece;
    }
    return n;
  }
  // Keeps the sum below, with its extra byte for the terminator, from wrapping round.
  if (result.data_size > SIZE_MAX - 1 - n) return 0;
  const size_t needed = result.data_size + n + 1;
  if (needed > body.capacity) {
    // Doubling keeps the number of copies low. With pieces of 16384 bytes the capacity goes 16385,
    // 32770, 65540.
    const size_t target = std::max(needed, body.capacity * 2);
    void* grown = std::realloc(result.data, target);
    if (grown == nullptr) return 0;
    result.data = static_cast<char*>(grown);
    body.capacity = target;
  }
  if (n != 0) std::memcpy(result.data + result.data_size, bytes, n);
  result.data_size += n;
  // The terminator is not counted in data_size; an empty piece still gets here, with at least one
  // byte allocated.
  result.data[result.data_size] = '\0';
  return n;
}

// The header lines as they arrive, as the library collects them: those of
// the last response, "Name:value" with the value trimmed.
size_t take_header_line(char* bytes, size_t size, size_t nmemb, void* userdata) {
  auto& result = *static_cast<RawResult*>(userdata);
  const size_t n = size * nmemb;
  std::string_view line(bytes, n);
  // A status line begins a new response, so the headers of an earlier one, such as an interim 1xx,
  // are dropped.
  if (line.rfind("HTTP/", 0) == 0) {
    result.headers.clear();
    return n;
  }
  const size_t colon = line.find(':');
  // Lines without a colon, such as the blank one that ends the headers, are accepted but not
  // stored.
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  // This also strips the line's CRLF: "Content-Type: text/html\r\n" is stored as
  // "Content-Type:text/html".
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
    value.remove_suffix(1);
  std::string field(line.substr(0, colon));
  field += ':';
  field += value;
  result.headers.push_back(std::move(field));
  return n;
}

// A nonzero return makes libcurl abort the transfer. Relaxed loads are enough because no other
// data is read on the strength of these flags.
int watch_progress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& watch = *static_cast<const Watch*>(userdata);
  const bool stop = watch.cancelled->load(std::memory_order_relaxed) ||
                    watch.abort->load(std::memory_order_relaxed) != 0;
  return stop ? 1 : 0;
}

}  // namespace

// The source is left with a null pointer and size 0, so the buffer has one owner and is freed
// once.
RawResult::RawResult(RawResult&& other) noexcept
    : result(other.result),
      code(other.code),
      headers(std::move(other.headers)),
      data(std::exchange(other.data, nullptr)),
      data_size(std::exchange(other.data_size, 0)) {}

RawResult& RawResult::operator=(RawResult&& other) noexcept {
  // Without this check a self-assignment would free the buffer it is about to keep.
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

namespace {

// An empty input also gives a null list, so failure is told through `failed`. The caller frees the
// returned list.
curl_slist* header_list(const std::vector<std::string>& header_lines, bool& failed) {
  curl_slist* list = nullptr;
  failed = false;
  for (const std::string& line : header_lines) {
    curl_slist* longer = curl_slist_append(list, line.c_str());
    if (longer == nullptr) {
      // A failed append leaves the old list intact and still ours to free.
      curl_slist_free_all(list);
      failed = true;
      return nullptr;
    }
    list = longer;
  }
  return list;
}

// The options telvo's transfer sets, after a reset.
void configure(CURL* handle, const std::string& url, Body& body, RawResult& out, Watch& watch,
               curl_slist* list, bool decode) {
  // A reset clears the options, including CURLOPT_PRIVATE, but keeps the handle's open connections
  // and TLS sessions for reuse.
  curl_easy_reset(handle);
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, take_header_line);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &out);
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Keeps libcurl from using signals for timeouts, which would be unsafe in a process with several
  // threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  // As the library does, so that handles reaching one HTTP/2 server at
  // once share its connection.
  if (url.rfind("https:", 0) == 0) curl_easy_setopt(handle, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 300L);
  // Progress callbacks are off by default; without this line watch_progress would not be called
  // and the flags would have no effect.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, watch_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &watch);
  if (decode) curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
  // libcurl keeps only the pointer, so the list may be freed only once the transfer is over.
  if (list != nullptr) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list);
}

}  // namespace

RawResult RawCurl::get(const std::string& url, const std::vector<std::string>& header_lines,
                       const RawAsk& ask) {
  RawResult out;
  bool failed = false;
  curl_slist* list = header_list(header_lines, failed);
  if (failed) {
    out.result = CURLE_OUT_OF_MEMORY;
    return out;
  }
  Watch watch{&cancelled_, &abort_};
  Body body{&out, ask.sink};
  configure(handle_, url, body, out, watch, list, ask.decode);
  out.result = curl_easy_perform(handle_);
  // An HTTP error status still counts as CURLE_OK here and its code is recorded; a failed transfer
  // loses its headers but keeps the body bytes received.
  if (out.result == CURLE_OK)
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &out.code);
  else
    out.headers.clear();
  curl_slist_free_all(list);
  return out;
}

// One easy handle of the multi handle and the request it performs.
struct RawMulti::Slot {
  CURL* handle = nullptr;
  RawResult result;
  // Points into the same Slot, so a Slot must not be copied or moved; the vector therefore holds
  // pointers to heap objects.
  Body body{&result, {}};
  Watch watch{};
  curl_slist* list = nullptr;
};

RawMulti::RawMulti(int handles) : multi_(curl_multi_init()) {
  if (multi_ == nullptr) throw std::runtime_error("curl_multi_init failed");
  for (int i = 0; i < handles; ++i) {
    auto* slot = new Slot;
    slot->handle = curl_easy_init();
    if (slot->handle == nullptr) {
      delete slot;
      throw std::runtime_error("curl_easy_init failed");
    }
    slot->watch = Watch{&cancelled_, &abort_};
    slots_.push_back(slot);
  }
}

RawMulti::~RawMulti() {
  for (Slot* slot : slots_) {
    // Each easy handle goes before the list it may still refer to, and the multi handle goes last.
    curl_easy_cleanup(slot->handle);
    curl_slist_free_all(slot->list);
    delete slot;
  }
  curl_multi_cleanup(multi_);
}

std::vector<RawResult> RawMulti::get(const std::string& url,
                                     const std::vector<std::string>& header_lines, int n) {
  return perform(n, [&url](int) -> const std::string& { return url; }, header_lines, {});
}

std::vector<RawResult> RawMulti::get(const std::vector<std::string>& urls,
                                     const std::vector<std::string>& header_lines,
                                     const RawSink& sink) {
  return perform(
      static_cast<int>(urls.size()),
      [&urls](int i) -> const std::string& { return urls[static_cast<size_t>(i)]; }, header_lines,
      sink);
}

// Starts up to one request per slot, then gives each slot the next index as its transfer ends.
// Results come in order of completion, not of the URLs.
template <typename UrlAt>
std::vector<RawResult> RawMulti::perform(int n, const UrlAt& url_at,
                                         const std::vector<std::string>& header_lines,
                                         const RawSink& sink) {
  std::vector<RawResult> results;
  results.reserve(static_cast<size_t>(n));
  int started = 0;
  int active = 0;
  const auto start_next = [&](Slot& slot) {
    bool failed = false;
    slot.result = RawResult{};
    // Resets the capacity to 0 along with the emptied result; a stale capacity would let
    // write_body skip the allocation and write through null.
    slot.body = Body{&slot.result, sink};
    slot.list = header_list(header_lines, failed);
    if (failed) throw std::runtime_error("out of memory");
    configure(slot.handle, url_at(started), slot.body, slot.result, slot.watch, slot.list, false);
    // Must follow configure, whose reset would clear it; the completion loop finds the slot
    // through this pointer.
    curl_easy_setopt(slot.handle, CURLOPT_PRIVATE, static_cast<void*>(&slot));
    if (curl_multi_add_handle(multi_, slot.handle) != CURLM_OK)
      throw std::runtime_error("curl_multi_add_handle failed");
    ++started;
    ++active;
  };
  for (Slot* slot : slots_) {
    if (started < n) start_next(*slot);
  }
  while (active > 0) {
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK)
      throw std::runtime_error("curl_multi_perform failed");
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* handle = message->easy_handle;
      // Copied out now because the message is no longer valid after curl_multi_remove_handle.
      const CURLcode result = message->data.result;
      void* owner = nullptr;
      curl_easy_getinfo(handle, CURLINFO_PRIVATE, &owner);
      Slot& slot = *static_cast<Slot*>(owner);
      slot.result.result = result;
      if (result == CURLE_OK)
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &slot.result.code);
      else
        slot.result.headers.clear();
      curl_multi_remove_handle(multi_, handle);
      curl_slist_free_all(std::exchange(slot.list, nullptr));
      results.push_back(std::move(slot.result));
      --active;
      if (started < n) start_next(slot);
    }
    // When nothing was running, a handle started just above still needs its first perform, so the
    // loop goes round without waiting.
    if (active > 0 && running > 0) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
  return results;
}

// One download's handle: what its driving thread alone touches.
struct RawDownloads::Slot {
  CURL* handle = nullptr;
  RawResult result;
  Body body{&result, {}};
  Watch watch{};
  curl_slist* list = nullptr;
  // Not reset when the slot restarts, so each slot raises running_ at most once.
  bool received = false;  // counted in running_
};

RawDownloads::RawDownloads(const std::string& url, const std::vector<std::string>& header_lines,
                           int count)
    : url_(url), header_lines_(header_lines), multi_(curl_multi_init()), buffer_(256 * 1024) {
  if (multi_ == nullptr) throw std::runtime_error("curl_multi_init failed");
  for (int i = 0; i < count; ++i) {
    auto* slot = new Slot;
    slot->handle = curl_easy_init();
    if (slot->handle == nullptr) {
      delete slot;
      throw std::runtime_error("curl_easy_init failed");
    }
    slot->watch = Watch{&cancelled_, &abort_};
    slots_.push_back(slot);
    start(*slot);
  }
  // Started last, since a multi handle must not be used by two threads at once and the constructor
  // has been adding handles to it.
  driver_ = std::thread([this] { run(); });
}

RawDownloads::~RawDownloads() {
  stop();
  for (Slot* slot : slots_) {
    curl_multi_remove_handle(multi_, slot->handle);
    curl_easy_cleanup(slot->handle);
    curl_slist_free_all(slot->list);
    delete slot;
  }
  curl_multi_cleanup(multi_);
}

// Waits until each slot has received its first body bytes, polling every 100 microseconds; gives
// false after about 30 seconds.
bool RawDownloads::wait_running() const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (running_.load() < static_cast<int>(slots_.size())) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

void RawDownloads::stop() {
  // Makes a second call harmless, as when the destructor runs after an explicit stop.
  if (!driver_.joinable()) return;
  // Set before the wakeup, so that the driver finds it when its poll returns early.
  quit_.store(true);
  curl_multi_wakeup(multi_);
  driver_.join();
}

void RawDownloads::start(Slot& slot) {
  bool failed = false;
  slot.result = RawResult{};
  // The slots share one buffer and overwrite each other's bytes; only the counts matter, and one
  // thread does the writing.
  slot.body = Body{&slot.result, RawSink{buffer_.data(), buffer_.size()}};
  slot.list = header_list(header_lines_, failed);
  if (failed) throw std::runtime_error("out of memory");
  configure(slot.handle, url_, slot.body, slot.result, slot.watch, slot.list, false);
  curl_easy_setopt(slot.handle, CURLOPT_PRIVATE, static_cast<void*>(&slot));
  if (curl_multi_add_handle(multi_, slot.handle) != CURLM_OK)
    throw std::runtime_error("curl_multi_add_handle failed");
}

void RawDownloads::run() {
  uint64_t ended_bytes = 0;  // of the downloads that ended
  while (!quit_.load(std::memory_order_relaxed)) {
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) {
      failures_.fetch_add(1);
      return;
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      void* owner = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
      Slot& slot = *static_cast<Slot*>(owner);
      long code = 0;
      if (message->data.result == CURLE_OK)
        curl_easy_getinfo(slot.handle, CURLINFO_RESPONSE_CODE, &code);
      // The code stays 0 when the transfer itself failed, so this counts transport errors as well
      // as statuses other than 200.
      if (code != 200) failures_.fetch_add(1);
      curl_multi_remove_handle(multi_, slot.handle);
      curl_slist_free_all(std::exchange(slot.list, nullptr));
      // Must come before start, which resets the slot's count to 0.
      ended_bytes += slot.result.data_size;
      start(slot);
    }
    // Ended downloads plus the partial ones: with 300 bytes ended and two slots at 40 and 120, the
    // total is 460.
    uint64_t total = ended_bytes;
    for (Slot* slot : slots_) {
      total += slot->result.data_size;
      if (!slot->received && slot->result.data_size > 0) {
        slot->received = true;
        running_.fetch_add(1);
      }
    }
    bytes_.store(total, std::memory_order_relaxed);
    curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
  }
}

}  // namespace bench
