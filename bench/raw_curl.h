// The limit of telvo's design: libcurl handles, reset before every request
// and set up with exactly the options the library's transfer uses. One
// handle performs requests one after another (RawCurl); several on one
// multi handle, driven by one thread, perform them side by side (RawMulti),
// as telvo's lanes do.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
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
  uint64_t data_size = 0;            // the body's length, also when it went to a sink
};

// Where a body goes: grown with realloc in the result (as the library keeps
// it), or copied piece by piece into one buffer the host reuses (a host
// that takes the body as it comes and consumes it), wrapping around.
struct RawSink {
  char* buffer = nullptr;  // null: the body is kept in the result
  size_t size = 0;
};

// What a request asks for beyond the library's defaults.
struct RawAsk {
  bool decode = false;  // every encoding libcurl decodes, as decompress=1
  RawSink sink;
};

class RawCurl {
 public:
  RawCurl();
  ~RawCurl();
  RawCurl(const RawCurl&) = delete;
  RawCurl& operator=(const RawCurl&) = delete;

  // A GET with the given request header lines.
  RawResult get(const std::string& url, const std::vector<std::string>& header_lines,
                const RawAsk& ask = {});

 private:
  CURL* handle_;
  // Stand-ins for the flags the library's progress callback reads.
  std::atomic<bool> cancelled_{false};
  std::atomic<int> abort_{0};
};

// `handles` easy handles on one multi handle, driven by the calling thread:
// each performs its requests one after another, the handles side by side,
// as telvo's worker drives its lanes.
class RawMulti {
 public:
  explicit RawMulti(int handles);
  ~RawMulti();
  RawMulti(const RawMulti&) = delete;
  RawMulti& operator=(const RawMulti&) = delete;

  // n GETs of `url`, every result kept (in the order they ended).
  std::vector<RawResult> get(const std::string& url, const std::vector<std::string>& header_lines,
                             int n);
  // A GET of each of `urls` in turn; with a sink, every body is copied
  // into its one buffer and the results keep only their lengths.
  std::vector<RawResult> get(const std::vector<std::string>& urls,
                             const std::vector<std::string>& header_lines, const RawSink& sink);

 private:
  struct Slot;
  template <typename UrlAt>
  std::vector<RawResult> perform(int n, const UrlAt& url_at,
                                 const std::vector<std::string>& header_lines, const RawSink& sink);
  CURLM* multi_;
  std::vector<Slot*> slots_;
  std::atomic<bool> cancelled_{false};
  std::atomic<int> abort_{0};
};

// `count` easy handles on one multi handle, driven by a thread of their
// own: each downloads `url` with the request header lines, copying the
// body into one reused buffer (wrapping around), and starts again when it
// ends, until stop(). Raw libcurl's counterpart of downloads in lanes
// beside a request of the host's.
class RawDownloads {
 public:
  RawDownloads(const std::string& url, const std::vector<std::string>& header_lines, int count);
  ~RawDownloads();
  RawDownloads(const RawDownloads&) = delete;
  RawDownloads& operator=(const RawDownloads&) = delete;

  // Until every handle has received bytes (false after 30 s).
  bool wait_running() const;
  void stop();
  uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
  int failures() const { return failures_.load(std::memory_order_relaxed); }

 private:
  struct Slot;
  void run();
  void start(Slot& slot);

  // Constant after construction.
  const std::string url_;
  const std::vector<std::string> header_lines_;
  CURLM* multi_;
  std::vector<Slot*> slots_;
  std::vector<char> buffer_;
  std::atomic<bool> cancelled_{false};
  std::atomic<int> abort_{0};
  // Written by the driving thread, read by any.
  std::atomic<bool> quit_{false};
  std::atomic<int> running_{0};  // handles that have received bytes
  std::atomic<uint64_t> bytes_{0};
  std::atomic<int> failures_{0};
  std::thread driver_;
};

}  // namespace bench
