// The contenders' batches: telvo through its nine exported functions, raw
// libcurl (the limit of telvo's design) and cpp-httplib (a peer).
#include <dlfcn.h>

#include <thread>

#include "bench.h"
#include "telvo/telvo.h"
#include "telvo/telvo_ext.h"

namespace bench {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- telvo host

std::chrono::microseconds poll_pause{1000};

// Returns the first status that is not kPending, success or failure, so the caller judges it. The
// polling form can notice the end up to one poll_pause late, 1000 us by default. The spinning form
// goes straight back to the status read, so a latency sample holds neither a sleep nor a clock
// read.
int32_t wait_done(int32_t rid, bool spin) {
  const auto deadline = Clock::now() + 300s;
  for (;;) {
    const int32_t status = telvo_get_request_status(rid);
    if (status != kPending) return status;
    if (spin) continue;
    if (Clock::now() > deadline) die("request " + std::to_string(rid) + " never finished");
    std::this_thread::sleep_for(poll_pause);
  }
}

int32_t submit_get(const std::string& url) {
  const int32_t rid = telvo_create_request_https("GET", url.c_str(), kHeaderText, "");
  if (rid == 0) die("telvo_create_request_https refused a request");
  return rid;
}

int32_t submit_ex(const std::string& url, const std::string& words) {
  const int32_t rid =
      telvo_create_request_ex("GET", url.c_str(), kHeaderText, nullptr, 0, words.c_str());
  if (rid == 0) die("telvo_create_request_ex refused a request with " + words);
  return rid;
}

bool has_lanes() { return telvo_get_version() >= 10200; }

// Looked up by name at run time, so the program still links and starts with a library that lacks
// the symbol; dlsym then gives null. Callers must have seen has_lanes() return true before they
// call through the pointer.
TakeFunction take_function() {
  static const TakeFunction take =
      reinterpret_cast<TakeFunction>(dlsym(RTLD_DEFAULT, "telvo_take_response_data"));
  return take;
}

// The status from wait_done is dropped because check_telvo_result reads it again and dies unless
// it is 0.
void start_warm(const std::string& url, uint64_t size) {
  if (telvo_init_service() != 1) die("telvo_init_service failed");
  const int32_t warm = submit_get(url);
  wait_done(warm, false);
  check_telvo_result(warm, size);
  telvo_delete_request(warm);
}

void check_telvo_result(int32_t rid, uint64_t size) {
  if (telvo_get_request_status(rid) != 0) die("telvo request " + std::to_string(rid) + " failed");
  if (telvo_get_https_response_code(rid) != 200)
    die("telvo request " + std::to_string(rid) + " got no 200");
  // Static, so the allocation is kept from one check to the next; two threads must therefore not
  // check at once.
  static std::vector<char> buffer;
  buffer.resize(size + 1);
  if (telvo_get_https_response_data(rid, nullptr, buffer.data(), buffer.size()) !=
      static_cast<int64_t>(size))
    die("telvo request " + std::to_string(rid) + " has a body of the wrong length");
}

double last_submit_seconds = 0;
double last_delete_seconds = 0;

// Needs n >= 1, as front() and back() are read. Only the first and last bodies have their length
// checked, the rest just their response code. The checks lie between the two timed spans: 90 ms to
// submit and finish, 5 ms of checks and 2 ms of deletes return 92 ms.
double telvo_batch(const std::string& url, int n, uint64_t size,
                   const std::function<void(int32_t)>& on_submit) {
  std::vector<int32_t> rids(static_cast<size_t>(n));
  const auto start = Clock::now();
  for (int32_t& rid : rids) {
    rid = submit_get(url);
    if (on_submit) on_submit(rid);
  }
  last_submit_seconds = seconds(Clock::now() - start);
  // Waiting for the last request is enough only because these requests share one queue, performed
  // in order.
  wait_done(rids.back(), false);
  const auto done = Clock::now();
  for (int32_t rid : rids) {
    if (telvo_get_https_response_code(rid) != 200) die("telvo batch request failed");
  }
  check_telvo_result(rids.front(), size);
  check_telvo_result(rids.back(), size);
  const auto delete_start = Clock::now();
  for (int32_t rid : rids) telvo_delete_request(rid);
  const auto deleted = Clock::now();
  last_delete_seconds = seconds(deleted - delete_start);
  return seconds((done - start) + (deleted - delete_start));
}

// -------------------------------------------------------------- other hosts

void check_raw_result(const RawResult& result, uint64_t size) {
  if (result.result != CURLE_OK || result.code != 200 || result.data_size != size)
    die("raw libcurl request failed");
}

double last_free_seconds = 0;

namespace {

// The batch's time: its requests' and, as telvo's deletes count, the
// freeing of their results.
double check_and_free(std::vector<RawResult>& results, uint64_t size, Clock::duration requests) {
  for (const RawResult& result : results) check_raw_result(result, size);
  const auto free_start = Clock::now();
  // Destroying the results is the timed step, so nothing may release them earlier.
  results.clear();
  const auto freed = Clock::now();
  last_free_seconds = seconds(freed - free_start);
  return seconds(requests + (freed - free_start));
}

}  // namespace

double raw_batch(RawCurl& raw, const std::string& url, int n, uint64_t size) {
  std::vector<RawResult> results;
  results.reserve(static_cast<size_t>(n));
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) results.push_back(raw.get(url, kHeaderLines));
  // The duration is computed before check_and_free is entered, so the checks are not part of it.
  return check_and_free(results, size, Clock::now() - start);
}

double raw_multi_batch(RawMulti& raw, const std::string& url, int n, uint64_t size) {
  const auto start = Clock::now();
  std::vector<RawResult> results = raw.get(url, kHeaderLines, n);
  const auto done = Clock::now();
  // Callers divide n by the returned time, so a short result list would inflate the rate.
  if (results.size() != static_cast<size_t>(n)) die("raw libcurl multi lost requests");
  return check_and_free(results, size, done - start);
}

double httplib_batch(httplib::Client& client, const std::string& path, int n, uint64_t size) {
  const httplib::Headers headers{{"X-Bench", "1"}};
  std::vector<httplib::Result> results;
  results.reserve(static_cast<size_t>(n));
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) results.push_back(client.Get(path.c_str(), headers));
  const auto done = Clock::now();
  for (const httplib::Result& result : results) {
    // The test for a missing response must come first: the two after it dereference the response.
    if (!result || result->status != 200 || result->body.size() != size)
      die("cpp-httplib request failed");
  }
  const auto free_start = Clock::now();
  results.clear();
  const auto freed = Clock::now();
  return seconds((done - start) + (freed - free_start));
}

}  // namespace bench
