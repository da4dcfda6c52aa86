// One contender of the fresh-process throughput, in a process of its own,
// as an outside benchmark runs it: an ordinary host that loads telvo with
// dlopen, or raw libcurl on one easy handle.
//
//   telvo_cold_host telvo|raw URL N POLL_US
//   telvo_cold_host telvo-first|raw-first SMALL_URL LARGE_URL POLL_US
//
// telvo: telvo_init_service, one warm-up request, then N GETs submitted at
// once, the last one polled with POLL_US of sleep between polls, then for
// every request its code, its header text and its body copied out into
// buffers sized from its Content-Length, and the request deleted. raw: one
// warm-up request, then the N requests in a loop, each result kept as the
// library keeps its record, all freed at the end. Timed from the first
// submit (request) to the last delete (free). Prints: seconds, the minor
// page faults and the context switches (voluntary, involuntary) of the
// whole process during that time, the body bytes received, and for telvo
// how long its submits took and its copy-outs with the deletes.
//
// telvo-first and raw-first: the first large body of the process, after
// one warm-up request to SMALL_URL: telvo copies the body of LARGE_URL out
// into a fresh buffer sized from its Content-Length, raw libcurl grows it
// with realloc; timed from the submit (request) to the delete (free). The
// figures after the bytes are then the time to the final status and the
// copy-out, and the copy-out's steps: the host's fresh buffer (zeroed), the
// library's copy into it, the delete and the buffer's free (raw-first: the
// free of its body, then zeros).
//
// TELVO_BENCH_LIBRARY names a library to load instead of the one built.
#include <dlfcn.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "raw_curl.h"

namespace {

using Clock = std::chrono::steady_clock;

// The process's figures at the start and the end of the timed part.
rusage at_start{}, at_end{};
// telvo: how long its submits took, and its copy-outs with the deletes.
double submit_seconds = 0, copy_out_seconds = 0;
// telvo-first: the copy-out's steps (the host's fresh buffer, the copy, the
// delete, the buffer's free); raw-first: the free of its body, first.
double first_steps[4] = {};

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "telvo_cold_host: %s\n", what);
  std::exit(1);
}

// The nine functions, looked up as a host that loads the library does.
struct Telvo {
  int32_t (*init_service)();
  void (*shutdown)();
  int32_t (*create)(const char*, const char*, const char*, const char*);
  int32_t (*status)(int32_t);
  void (*remove)(int32_t);
  int32_t (*code)(int32_t);
  uint64_t (*headers)(int32_t, char*, uint64_t);
  int64_t (*data)(int32_t, void*, char*, uint64_t);
};

template <typename F>
void look_up(void* library, const char* name, F& function) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) die(name);
  function = reinterpret_cast<F>(symbol);
}

Telvo load_telvo() {
  const char* path = std::getenv("TELVO_BENCH_LIBRARY");
  void* library =
      dlopen(path != nullptr && *path != '\0' ? path : TELVO_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) die(dlerror());
  Telvo t{};
  look_up(library, "telvo_init_service", t.init_service);
  look_up(library, "telvo_shutdown", t.shutdown);
  look_up(library, "telvo_create_request_https", t.create);
  look_up(library, "telvo_get_request_status", t.status);
  look_up(library, "telvo_delete_request", t.remove);
  look_up(library, "telvo_get_https_response_code", t.code);
  look_up(library, "telvo_get_https_response_headers", t.headers);
  look_up(library, "telvo_get_https_response_data", t.data);
  return t;
}

uint64_t content_length(const char* header_text) {
  for (const char* line = header_text; *line != '\0';) {
    if (strncasecmp(line, "Content-Length:", 15) == 0) return std::strtoull(line + 15, nullptr, 10);
    const char* end = std::strchr(line, '\n');
    if (end == nullptr) break;
    line = end + 1;
  }
  return 0;
}

void wait_done(const Telvo& t, int32_t rid, std::chrono::microseconds pause) {
  const auto deadline = Clock::now() + std::chrono::seconds(300);
  while (t.status(rid) == 1) {
    if (Clock::now() > deadline) die("a request never finished");
    std::this_thread::sleep_for(pause);
  }
}

// Returns the bytes copied out, so that nothing is optimised away.
uint64_t copy_out(const Telvo& t, int32_t rid, std::vector<char>& header_buffer) {
  if (t.code(rid) != 200) die("a request got no 200");
  if (t.headers(rid, header_buffer.data(), header_buffer.size()) == 0) die("no header text");
  const uint64_t length = content_length(header_buffer.data());
  std::vector<char> body(length + 1);
  if (t.data(rid, nullptr, body.data(), body.size()) != static_cast<int64_t>(length))
    die("a body of the wrong length");
  return length;
}

double run_telvo(const std::string& url, int n, std::chrono::microseconds pause, uint64_t& bytes) {
  const Telvo t = load_telvo();
  if (t.init_service() != 1) die("telvo_init_service failed");
  std::vector<char> header_buffer(64 * 1024);
  const int32_t warm = t.create("GET", url.c_str(), "X-Bench: 1", "");
  wait_done(t, warm, pause);
  copy_out(t, warm, header_buffer);
  t.remove(warm);

  std::vector<int32_t> rids(static_cast<size_t>(n));
  getrusage(RUSAGE_SELF, &at_start);
  const auto start = Clock::now();
  for (int32_t& rid : rids) {
    rid = t.create("GET", url.c_str(), "X-Bench: 1", "");
    if (rid == 0) die("a submit was refused");
  }
  submit_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  wait_done(t, rids.back(), pause);
  const auto answered = Clock::now();
  for (int32_t rid : rids) {
    bytes += copy_out(t, rid, header_buffer);
    t.remove(rid);
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  copy_out_seconds = std::chrono::duration<double>(Clock::now() - answered).count();
  getrusage(RUSAGE_SELF, &at_end);
  t.shutdown();
  return elapsed;
}

// The first large body, as above.
double run_telvo_first(const std::string& small, const std::string& large,
                       std::chrono::microseconds pause, uint64_t& bytes) {
  const Telvo t = load_telvo();
  if (t.init_service() != 1) die("telvo_init_service failed");
  std::vector<char> header_buffer(64 * 1024);
  const int32_t warm = t.create("GET", small.c_str(), "X-Bench: 1", "");
  wait_done(t, warm, pause);
  copy_out(t, warm, header_buffer);
  t.remove(warm);

  getrusage(RUSAGE_SELF, &at_start);
  const auto start = Clock::now();
  const int32_t rid = t.create("GET", large.c_str(), "X-Bench: 1", "");
  if (rid == 0) die("a submit was refused");
  wait_done(t, rid, pause);
  const auto answered = Clock::now();
  // copy_out's steps, each timed: the host's fresh buffer, the copy, the
  // delete, and the buffer given back.
  if (t.code(rid) != 200) die("the large request got no 200");
  if (t.headers(rid, header_buffer.data(), header_buffer.size()) == 0) die("no header text");
  const uint64_t length = content_length(header_buffer.data());
  auto body = std::make_unique<std::vector<char>>(length + 1);
  const auto allocated = Clock::now();
  if (t.data(rid, nullptr, body->data(), body->size()) != static_cast<int64_t>(length))
    die("a body of the wrong length");
  const auto copied = Clock::now();
  t.remove(rid);
  const auto deleted = Clock::now();
  body.reset();
  const auto end = Clock::now();
  bytes = length;
  getrusage(RUSAGE_SELF, &at_end);
  submit_seconds = std::chrono::duration<double>(answered - start).count();
  copy_out_seconds = std::chrono::duration<double>(end - answered).count();
  const auto span = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
  };
  first_steps[0] = span(answered, allocated);
  first_steps[1] = span(allocated, copied);
  first_steps[2] = span(copied, deleted);
  first_steps[3] = span(deleted, end);
  t.shutdown();
  return std::chrono::duration<double>(end - start).count();
}

double run_raw_first(const std::string& small, const std::string& large, uint64_t& bytes) {
  curl_global_init(CURL_GLOBAL_ALL);
  double elapsed = 0;
  {
    const std::vector<std::string> header_lines{"X-Bench: 1"};
    bench::RawCurl raw;
    if (raw.get(small, header_lines).code != 200) die("the warm-up request failed");
    getrusage(RUSAGE_SELF, &at_start);
    const auto start = Clock::now();
    {
      const bench::RawResult result = raw.get(large, header_lines);
      if (result.result != CURLE_OK || result.code != 200) die("the raw request failed");
      bytes = result.data_size;
      submit_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    first_steps[0] = elapsed - submit_seconds;
    getrusage(RUSAGE_SELF, &at_end);
  }
  curl_global_cleanup();
  return elapsed;
}

double run_raw(const std::string& url, int n, uint64_t& bytes) {
  curl_global_init(CURL_GLOBAL_ALL);
  double elapsed = 0;
  {
    const std::vector<std::string> header_lines{"X-Bench: 1"};
    bench::RawCurl raw;
    if (raw.get(url, header_lines).code != 200) die("the warm-up request failed");
    std::vector<bench::RawResult> results;
    results.reserve(static_cast<size_t>(n));
    getrusage(RUSAGE_SELF, &at_start);
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) results.push_back(raw.get(url, header_lines));
    for (const bench::RawResult& result : results) {
      if (result.result != CURLE_OK || result.code != 200) die("a raw request failed");
      bytes += result.data_size;
    }
    results.clear();
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    getrusage(RUSAGE_SELF, &at_end);
  }
  curl_global_cleanup();
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5)
    die("usage: telvo_cold_host telvo|raw URL N POLL_US, or telvo-first|raw-first SMALL_URL "
        "LARGE_URL POLL_US");
  const std::string contender = argv[1];
  const std::string url = argv[2];
  const int n = std::atoi(argv[3]);
  const std::chrono::microseconds pause(std::atoi(argv[4]));
  uint64_t bytes = 0;
  double elapsed = 0;
  if (contender == "telvo-first")
    elapsed = run_telvo_first(url, argv[3], pause, bytes);
  else if (contender == "raw-first")
    elapsed = run_raw_first(url, argv[3], bytes);
  else if (contender == "telvo")
    elapsed = run_telvo(url, n, pause, bytes);
  else if (contender == "raw")
    elapsed = run_raw(url, n, bytes);
  else
    die("unknown contender");
  std::printf("%.6f %ld %ld %ld %llu %.6f %.6f %.6f %.6f %.6f %.6f\n", elapsed,
              at_end.ru_minflt - at_start.ru_minflt, at_end.ru_nvcsw - at_start.ru_nvcsw,
              at_end.ru_nivcsw - at_start.ru_nivcsw, static_cast<unsigned long long>(bytes),
              submit_seconds, copy_out_seconds, first_steps[0], first_steps[1], first_steps[2],
              first_steps[3]);
  return 0;
}
