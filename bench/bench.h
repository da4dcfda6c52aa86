// What every group of the benchmark shares: the options, the contenders'
// batches (telvo through its nine functions, raw libcurl, cpp-httplib), the
// statistics and the table the groups add their rows to.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "raw_curl.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline constexpr int32_t kPending = 1;
inline constexpr uint64_t kSmallSize = 100;
inline constexpr uint64_t kMediumSize = 16 * 1024;
inline const char* const kHeaderText = "X-Bench: 1";
inline const std::vector<std::string> kHeaderLines{"X-Bench: 1"};
// Refused by the library before any connection: the worker's own cost alone.
inline const char* const kRefusedUrl = "ftp://127.0.0.1:1/refused";

struct Options {
  int port = 0;
  int tls_port = 0;    // HTTPS with HTTP/2, 0: none
  int tls11_port = 0;  // HTTPS with HTTP/1.1 only, 0: none
  int hol_port = 0;    // plain HTTP from 4 worker processes, 0: none
  uint64_t large_size = 256ull * 1024 * 1024;
  uint64_t huge_size = 1024ull * 1024 * 1024;
  bool quick = false;
  std::string child;    // the mode of a child process (large_body.cpp, bodies.cpp)
  std::string profile;  // one contender alone, for a profiler: "telvo", "raw" or "httplib"
  std::string path = "/small.bin";
  int requests = 1000;
  int batches = 20;
  std::string only;  // one group of measurements, or all when empty
};

std::string url_of(const Options& options, const std::string& path);
std::string tls_url_of(int port, const std::string& path);

[[noreturn]] void die(const std::string& what);
double seconds(Clock::duration d);
double median(std::vector<double> values);
double percentile(std::vector<double> values, double p);  // nearest rank
double min_of(const std::vector<double>& values);
double max_of(const std::vector<double>& values);
uint64_t vm_hwm_kib();
// The heap bytes the process holds at most from heap_count_start() on,
// counted at each allocation (heap_count.cpp); -1 where not counted.
void heap_count_start();
long long heap_count_peak();
double cpu_seconds();
long minor_faults();

// The threads of this process other than the calling one (the library's
// worker, once the host's own have ended): context switches and CPU time.
struct ThreadFigures {
  uint64_t switches = 0;  // voluntary and involuntary: each is a wake-up
  uint64_t cpu_ns = 0;
};
ThreadFigures other_threads();
// The CPUs this process may run on.
unsigned allowed_cores();

// Runs `program` with `args` (args[0] is its name) and returns what it wrote
// to standard output; dies when it fails.
std::string run_captured(const char* program, const std::vector<std::string>& args);

// ---------------------------------------------------------------- telvo host

// How long a host that does not spin pauses between two polls.
extern std::chrono::microseconds poll_pause;

// Waits for a request to leave the pending state; returns the status answer.
int32_t wait_done(int32_t rid, bool spin);
int32_t submit_get(const std::string& url);
// A GET through telvo_create_request_ex with `words` as its options.
int32_t submit_ex(const std::string& url, const std::string& words);

// What the library loaded has of 1.2 (a 1.1 library measures "before"):
// lanes, windows and decoding, and telvo_take_response_data, looked up by
// name as a host that may meet a 1.1 library does.
bool has_lanes();
using TakeFunction = int64_t (*)(int32_t, char*, uint64_t);
TakeFunction take_function();
void check_telvo_result(int32_t rid, uint64_t size);
// Starts the service and makes one request of `url` (`size` bytes), so
// that what is measured next meets an open connection.
void start_warm(const std::string& url, uint64_t size);

extern double last_submit_seconds;  // of the last telvo_batch: its submits alone
extern double last_delete_seconds;  // and its deletes alone

// N GETs submitted at once, the host polling only the last; the deletes
// count too, as the raw loop's frees do. The hook sees every rid.
double telvo_batch(const std::string& url, int n, uint64_t size,
                   const std::function<void(int32_t)>& on_submit = {});

// n GETs, the i-th in lane i % lanes, submitted at once; the host polls
// each lane's last rid, sleeping between polls, and then deletes them all
// (lanes.cpp). A library without lanes puts them all in its one queue.
double telvo_lane_batch(const std::string& url, int n, int lanes, uint64_t size,
                        int64_t* http_version = nullptr);

// -------------------------------------------------------------- other hosts

void check_raw_result(const RawResult& result, uint64_t size);

extern double last_free_seconds;  // of the last raw_batch: freeing its results

double raw_batch(RawCurl& raw, const std::string& url, int n, uint64_t size);
double raw_multi_batch(RawMulti& raw, const std::string& url, int n, uint64_t size);
double httplib_batch(httplib::Client& client, const std::string& path, int n, uint64_t size);

// ------------------------------------------------------------------ results

struct Row {
  std::string name;
  std::string telvo, raw, peer;  // absolute figures, medians over rounds
  std::string vs_raw, vs_peer;   // medians of per-round ratios or differences
  std::string goal;
  std::string met;
};

std::string fmt(const char* format, double value);
const char* met(bool ok);

extern std::vector<Row> rows;
extern std::vector<std::string> notes;

// The figures of the closing summary line.
struct Summary {
  double throughput_1k = 0, throughput_10k = 0, throughput_peer = 0;
  double cold_small = 0, cold_medium = 0;
  double added_median_us = 0, added_p99_us = 0;
  double large_ratio = 0, large_reuse_ratio = 0, large_rss_mib = 0;
  double registry_worst = 0;
  double pressure_ratio = 0;
  double wake_us = 0;
  double raw_median_us = 0;
  double control_ratio = 0;
  double handoff_median_us = 0;
  double beyond_handoff_us = 0;
  double lanes_vs_multi = 0, lanes_vs_one = 0, head_of_line = 0, h2_vs_multi = 0;
  double hol_vs_raw = 0;  // the small GET beside downloads, telvo's over raw libcurl's
  double idle_wakes = -1, idle_cpu_us = 0, polls_busy = 0;
  int h2_connections = -1;
  double parallel_small = 0, parallel_large = 0;  // curl --parallel's time / telvo's
  // By protocol (HTTP/1.1, HTTP/1.1 over TLS, HTTP/2), 0 where not run: the
  // mixed list with its 2 large bodies, and without them.
  double parallel_mixed_large[3] = {0, 0, 0}, parallel_mixed[3] = {0, 0, 0};
  double take_ratio = 0, take_rss_mib = 0, paced_rss_mib = 0, paced_mb_s = 0;
  // Decoded bodies, per coding (gzip, deflate, br, zstd): the ratio to raw
  // libcurl's own decoding, and the peak RSS growth through the window.
  double decode_ratio[4] = {0, 0, 0, 0};
  double decode_rss_mib[4] = {0, 0, 0, 0};
  double decode_heap_mib[4] = {0, 0, 0, 0};
  double first_ratio = 0, fresh_medium = 0;
  double completions_rate = 0, completions_cpu = 0, idle_waiter_wakes = -1, waiting_threads = 0;
};
extern Summary summary;

void print_table();

extern volatile int64_t sink;  // keeps measured loops from being optimised away

}  // namespace bench
