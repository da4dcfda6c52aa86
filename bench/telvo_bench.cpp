// Measures telvo, through its nine exported functions only, against the
// limit of its design (a raw libcurl loop on one reset-per-request handle)
// and against a peer (cpp-httplib's keep-alive client), on a local server.
// Contenders alternate round by round; every figure compared is the median
// of per-round ratios, so drift of the machine during the run cancels out.
//
//   telvo_bench --port PORT [--large-size BYTES] [--quick] [--only GROUP]
//               [--poll-us MICROSECONDS]
//   telvo_bench --port PORT --profile telvo|raw|httplib [--path /small.bin]
//               [--requests N] [--batches B]
//
// GROUP is idle, throughput, latency, large, registry or pressure. A host
// that does not spin sleeps --poll-us (default 1000) between two polls.
// --profile runs one contender alone, for perf or callgrind.
//
// The server must serve /small.bin (100 bytes), /medium.bin (16 KiB) and
// /large.bin (BYTES, default 256 MiB) on 127.0.0.1:PORT with keep-alive.
// The large body runs in child processes (this program again, with
// --child), so that each contender's peak resident memory is its own.
#include <curl/curl.h>
#include <fcntl.h>
#include <httplib.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "raw_curl.h"
#include "telvo/telvo.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// wait_done takes an answer other than this as finished, and check_telvo_result then accepts only
// 0 as success.
constexpr int32_t kPending = 1;
// These must equal the lengths of the files the server holds, because the result checks end the
// run at a body of another length.
constexpr uint64_t kSmallSize = 100;
constexpr uint64_t kMediumSize = 16 * 1024;
// The same header is written three times: here, in kHeaderLines for raw libcurl and in
// httplib_batch. They must change together, so that the contenders send comparable requests.
const char* const kHeaderText = "X-Bench: 1";
const std::vector<std::string> kHeaderLines{"X-Bench: 1"};
// Refused by the library before any connection: the worker's own cost alone.
const char* const kRefusedUrl = "ftp://127.0.0.1:1/refused";

struct Options {
  int port = 0;
  uint64_t large_size = 256ull * 1024 * 1024;
  bool quick = false;
  std::string child;    // "telvo", "telvo-reuse" or "raw" in a child process
  std::string profile;  // one contender alone, for a profiler: "telvo", "raw" or "httplib"
  std::string path = "/small.bin";
  int requests = 1000;
  int batches = 20;
  std::string only;  // one group of measurements, or all when empty
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "telvo_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes a copy because the callers' order matters: measure_registry calls this on a list and then
// still pairs its entries with another list by round.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Nearest rank.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // For the 400 samples of a latency round and p = 0.99 the rank is 396, so the answer is element
  // 395 of the sorted list and the four largest samples lie above it.
  size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

// The high-water mark of resident memory does not fall when memory is freed. That is why
// child_main reads it once before the large request and once at the end.
uint64_t vm_hwm_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<uint64_t>(usage.ru_maxrss);
}

// Adds user and system time of the whole process, so work done by a background thread of the
// library is included.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// ---------------------------------------------------------------- telvo host

// How long a host that does not spin pauses between two polls.
std::chrono::microseconds poll_pause{1000};

// Waits for a request to leave the pending state; returns the status answer.
int32_t wait_done(int32_t rid, bool spin) {
  const auto deadline = Clock::now() + 300s;
  for (;;) {
    const int32_t status = telvo_get_request_status(rid);
    if (status != kPending) return status;
    // A spinning wait goes straight back to the status call, with neither a clock reading nor a
    // sleep in between. The deadline therefore belongs to sleeping waits only.
    if (spin) continue;
    if (Clock::now() > deadline) die("request " + std::to_string(rid) + " never finished");
    // A request that ends just after a poll goes unnoticed until the next one, so a batch's time
    // can include up to about one pause that the transfer did not need.
    std::this_thread::sleep_for(poll_pause);
  }
}

int32_t submit_get(const std::string& url) {
  const int32_t rid = telvo_create_request_https("GET", url.c_str(), kHeaderText, "");
  if (rid == 0) die("telvo_create_request_https refused a request");
  return rid;
}

void check_telvo_result(int32_t rid, uint64_t size) {
  if (telvo_get_request_status(rid) != 0) die("telvo request " + std::to_string(rid) + " failed");
  if (telvo_get_https_response_code(rid) != 200)
    die("telvo request " + std::to_string(rid) + " got no 200");
  // Kept between calls so that repeated checks reuse its memory. Being static, it allows only one
  // thread at a time in this function.
  static std::vector<char> buffer;
  buffer.resize(size + 1);
  if (telvo_get_https_response_data(rid, nullptr, buffer.data(), buffer.size()) !=
      static_cast<int64_t>(size))
    die("telvo request " + std::to_string(rid) + " has a body of the wrong length");
}

// Extra results of telvo_batch, overwritten by its next call, so a caller has to read them
// straight after the batch.
double last_submit_seconds = 0;  // of the last telvo_batch: its submits alone
double last_delete_seconds = 0;  // and its deletes alone

// N GETs submitted at once, the host polling only the last; the deletes
// count too, as the raw loop's frees do. Optional hook sees every rid.
double telvo_batch(const std::string& url, int n, uint64_t size,
                   const std::function<void(int32_t)>& on_submit = {}) {
  // n must be at least 1, since the first and last entries are used below.
  std::vector<int32_t> rids(static_cast<size_t>(n));
  const auto start = Clock::now();
  for (int32_t& rid : rids) {
    rid = submit_get(url);
    // The hook runs inside the timed span, so it has to be cheap. measure_pressure passes one that
    // only stores an atomic.
    if (on_submit) on_submit(rid);
  }
  last_submit_seconds = seconds(Clock::now() - start);
  // Waiting for the last request alone presumes that the earlier ones have ended by then. The loop
  // after it checks this, as one request without a 200 ends the run.
  wait_done(rids.back(), false);
  const auto done = Clock::now();
  for (int32_t rid : rids) {
    if (telvo_get_https_response_code(rid) != 200) die("telvo batch request failed");
  }
  // Only the first and last bodies are copied out and measured; the others are judged by their
  // code.
  check_telvo_result(rids.front(), size);
  check_telvo_result(rids.back(), size);
  const auto delete_start = Clock::now();
  for (int32_t rid : rids) telvo_delete_request(rid);
  const auto deleted = Clock::now();
  last_delete_seconds = seconds(deleted - delete_start);
  // Leaves out the checks made between `done` and `delete_start`, which are the benchmark's own
  // work.
  return seconds((done - start) + (deleted - delete_start));
}

// -------------------------------------------------------------- other hosts

void check_raw_result(const bench::RawResult& result, uint64_t size) {
  if (result.result != CURLE_OK || result.code != 200 || result.data_size != size)
    die("raw libcurl request failed");
}

double last_free_seconds = 0;  // of the last raw_batch: freeing its results

double raw_batch(bench::RawCurl& raw, const std::string& url, int n, uint64_t size) {
  std::vector<bench::RawResult> results;
  // Reserving in advance keeps the growth of the vector out of the timed loop.
  results.reserve(static_cast<size_t>(n));
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) results.push_back(raw.get(url, kHeaderLines));
  const auto done = Clock::now();
  // The results are held until the whole batch is done, as the telvo host holds its records.
  // Checking them happens between the two timed spans, and freeing them is timed separately.
  for (const bench::RawResult& result : results) check_raw_result(result, size);
  const auto free_start = Clock::now();
  results.clear();
  const auto freed = Clock::now();
  last_free_seconds = seconds(freed - free_start);
  return seconds((done - start) + (freed - free_start));
}

double httplib_batch(httplib::Client& client, const std::string& path, int n, uint64_t size) {
  const httplib::Headers headers{{"X-Bench", "1"}};
  std::vector<httplib::Result> results;
  results.reserve(static_cast<size_t>(n));
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) results.push_back(client.Get(path.c_str(), headers));
  const auto done = Clock::now();
  for (const httplib::Result& result : results) {
    // A Result without a response converts to false, so this must be tested before the status is
    // read.
    if (!result || result->status != 200 || result->body.size() != size)
      die("cpp-httplib request failed");
  }
  const auto free_start = Clock::now();
  results.clear();
  const auto freed = Clock::now();
  return seconds((done - start) + (freed - free_start));
}

// ------------------------------------------------------------------ results

struct Row {
  std::string name;
  // A `telvo` text longer than 13 characters makes print_table use the registry layout, in which
  // `raw` and `peer` are not printed.
  std::string telvo, raw, peer;  // absolute figures, medians over rounds
  std::string vs_raw, vs_peer;   // medians of per-round ratios or differences
  std::string goal;
  std::string met;
};

// The format must contain exactly one conversion, and it must take a double. A literal percent
// sign is written as %%, as in the note about the copy-out.
std::string fmt(const char* format, double value) {
  const int length = std::snprintf(nullptr, 0, format, value);
  std::string text(static_cast<size_t>(std::max(length, 0)) + 1, '\0');
  std::snprintf(text.data(), text.size(), format, value);
  text.resize(text.size() - 1);
  return text;
}

const char* met(bool ok) { return ok ? "yes" : "NO"; }

std::vector<Row> rows;
std::vector<std::string> notes;

// Each group fills in its own figures. A group skipped through --only leaves zeros, and these
// appear in the closing summary. raw_median_us is also an input, read by measure_wake.
struct Summary {
  double throughput_1k = 0, throughput_10k = 0, throughput_peer = 0;
  double added_median_us = 0, added_p99_us = 0;
  double large_ratio = 0, large_reuse_ratio = 0, large_rss_mib = 0;
  double registry_worst = 0;
  double pressure_ratio = 0;
  double wake_us = 0;
  double raw_median_us = 0;
  double control_ratio = 0;
  double handoff_median_us = 0;
  double beyond_handoff_us = 0;
} summary;

// --------------------------------------------------------------- throughput

void measure_throughput(const Options& options, bench::RawCurl& raw, httplib::Client& peer,
                        const std::string& path, uint64_t size, int n, int rounds) {
  const std::string url = "http://127.0.0.1:" + std::to_string(options.port) + path;
  std::vector<double> telvo_rate, raw_rate, peer_rate, vs_raw, vs_peer, telvo_delete, raw_free;
  for (int round = -1; round < rounds; ++round) {  // round -1 warms up
    double t_telvo = 0, t_raw = 0, t_peer = 0;
    for (int slot = 0; slot < 3; ++slot) {
      // Rotates who goes first: round -1 runs 2, 0, 1, round 0 runs 0, 1, 2 and round 1 runs 1, 2,
      // 0. Adding 3 keeps the operand from being negative in the warm-up round.
      switch ((slot + round + 3) % 3) {
        case 0:
          t_telvo = telvo_batch(url, n, size);
          telvo_delete.push_back(last_delete_seconds * 1e6 / n);
          break;
        case 1:
          t_raw = raw_batch(raw, url, n, size);
          raw_free.push_back(last_free_seconds * 1e6 / n);
          break;
        default:
          t_peer = httplib_batch(peer, path, n, size);
          break;
      }
    }
    if (round < 0) continue;
    telvo_rate.push_back(n / t_telvo);
    raw_rate.push_back(n / t_raw);
    peer_rate.push_back(n / t_peer);
    // Both batches have the same n, so raw time over telvo time is telvo's rate over raw's. If raw
    // takes 0.97 s and telvo 1.00 s, the ratio is 0.97 and just meets the goal.
    vs_raw.push_back(t_raw / t_telvo);
    vs_peer.push_back(t_peer / t_telvo);
  }
  const double ratio = median(vs_raw);
  // Only the two sizes used by main are told apart here; a third would need a label of its own.
  const std::string size_text = size == kSmallSize ? "100 B" : "16 KiB";
  // Interference from the rest of the machine only ever slows a round down,
  // so the best rounds tell what each contender can do when left alone.
  const double best_telvo = *std::max_element(telvo_rate.begin(), telvo_rate.end());
  const double best_raw = *std::max_element(raw_rate.begin(), raw_rate.end());
  notes.push_back("throughput " + size_text + ", N=" + std::to_string(n) +
                  fmt(": best rounds telvo %.0f req/s, ", best_telvo) +
                  fmt("raw libcurl %.0f req/s, ", best_raw) +
                  fmt("ratio %.3fx; ", best_telvo / best_raw) +
                  fmt("a delete took %.2f us, ", median(telvo_delete)) +
                  fmt("freeing one raw result %.2f us", median(raw_free)));
  rows.push_back({"throughput " + size_text + ", N=" + std::to_string(n) + " (req/s)",
                  fmt("%.0f", median(telvo_rate)), fmt("%.0f", median(raw_rate)),
                  fmt("%.0f", median(peer_rate)), fmt("%.3fx", ratio),
                  fmt("%.2fx", median(vs_peer)), ">= 0.97x raw", met(ratio >= 0.97)});
  // The 16 KiB run appears only in the table and notes, not in the summary.
  if (size == kSmallSize && n == 1000) {
    summary.throughput_1k = ratio;
    summary.throughput_peer = median(vs_peer);
  }
  if (size == kSmallSize && n == 10000) summary.throughput_10k = ratio;
}

// ------------------------------------------------------------------ latency

// Raw libcurl performed on a second thread that sleeps on a condition
// variable until the host hands it a request: a background thread with none
// of telvo's code. Its host hands over the next request the moment the last
// one is done, often before the thread has gone back to sleep, so this is a
// lower bound rather than the cost of one wake.
class HandoffThread {
 public:
  HandoffThread() : thread_([this] { run(); }) {}
  ~HandoffThread() {
    {
      // The flag is set under the lock so that it cannot change between the thread's test of its
      // condition and its going to sleep, which would lose the notification.
      std::lock_guard<std::mutex> hold(lock_);
      quit_ = true;
    }
    wakeup_.notify_one();
    thread_.join();
  }
  HandoffThread(const HandoffThread&) = delete;
  HandoffThread& operator=(const HandoffThread&) = delete;

  // Hands over one GET and spins until it is done, as the telvo host does.
  void get(const std::string& url) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      url_ = url;
      posted_ = true;
    }
    wakeup_.notify_one();
    // The host and the thread each count requests from 1, so the first get waits for 1, the second
    // for 2. A count left by an earlier request can therefore not be mistaken for this one.
    ++count_;
    // The acquire load pairs with the release store in run. Once the counts agree, result_ is
    // completely written and the thread leaves it alone until the next hand-over.
    while (done_.load(std::memory_order_acquire) != count_) {
    }
    check_raw_result(result_, kSmallSize);
  }

 private:
  void run() {
    // Made on this thread with a connection of its own, apart from the handle that measure_latency
    // uses for plain raw requests.
    bench::RawCurl raw;
    std::unique_lock<std::mutex> hold(lock_);
    for (uint64_t count = 1;; ++count) {
      // The wait tests flags and not just the notification, so a request posted while the thread
      // was still busy is picked up without sleeping.
      wakeup_.wait(hold, [this] { return posted_ || quit_; });
      if (quit_) return;
      posted_ = false;
      const std::string url = url_;
      // The URL has been copied, so the lock can be released during the transfer. The host may
      // post its next request as soon as done_ changes, even before the thread has taken the lock
      // again.
      hold.unlock();
      result_ = raw.get(url, kHeaderLines);
      done_.store(count, std::memory_order_release);
      hold.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable wakeup_;
  std::string url_;
  bool posted_ = false;
  bool quit_ = false;
  bench::RawResult result_;  // written by the thread before done_, read by the host after
  std::atomic<uint64_t> done_{0};
  uint64_t count_ = 0;  // the host's alone
  // Must stay the last member. Members are initialised in the order of declaration, and the thread
  // uses the others as soon as it starts.
  std::thread thread_;
};

// Times single requests one by one, for three contenders in turn within each round. Differences
// are taken between figures of the same round, and the median over rounds comes last.
void measure_latency(const Options& options, bench::RawCurl& raw, int rounds, int per_round) {
  const std::string url = "http://127.0.0.1:" + std::to_string(options.port) + "/small.bin";
  // [contender][round]: telvo, raw, raw on a woken thread
  std::vector<std::vector<double>> medians(3), p99s(3);
  std::vector<double> added_median, added_p99, handoff_median, handoff_p99, beyond_median;
  std::vector<double> samples;
  HandoffThread handoff;
  for (int round = -1; round < rounds; ++round) {
    double round_median[3], round_p99[3];
    for (int slot = 0; slot < 3; ++slot) {
      const int contender = (slot + round + 3) % 3;
      samples.clear();
      for (int i = 0; i < per_round; ++i) {
        const auto start = Clock::now();
        if (contender == 0) {
          const int32_t rid = submit_get(url);
          // Spins, because a sleeping wait would add up to a whole poll pause to a figure whose
          // goal is 15 microseconds.
          const int32_t status = wait_done(rid, true);
          const auto done = Clock::now();
          if (status != 0 || telvo_get_https_response_code(rid) != 200)
            die("telvo latency request failed");
          // The delete comes after the clock has stopped. Unlike in the batches, it is not part of
          // the figure, and neither is freeing the raw result below.
          telvo_delete_request(rid);
          samples.push_back(seconds(done - start) * 1e6);
        } else if (contender == 1) {
          bench::RawResult result = raw.get(url, kHeaderLines);
          const auto done = Clock::now();
          check_raw_result(result, kSmallSize);
          samples.push_back(seconds(done - start) * 1e6);
        } else {
          handoff.get(url);
          // Covers the lock, the notification, the transfer on the other thread and the result
          // check inside get.
          samples.push_back(seconds(Clock::now() - start) * 1e6);
        }
      }
      round_median[contender] = median(samples);
      round_p99[contender] = percentile(samples, 0.99);
    }
    if (round < 0) continue;
    for (int c = 0; c < 3; ++c) {
      medians[static_cast<size_t>(c)].push_back(round_median[c]);
      p99s[static_cast<size_t>(c)].push_back(round_p99[c]);
    }
    // If the medians are 60 us for telvo, 50 for raw and 57 for the woken thread, telvo adds 10,
    // the hand-over accounts for 7 and 3 remain beyond it.
    added_median.push_back(round_median[0] - round_median[1]);
    added_p99.push_back(round_p99[0] - round_p99[1]);
    handoff_median.push_back(round_median[2] - round_median[1]);
    handoff_p99.push_back(round_p99[2] - round_p99[1]);
    beyond_median.push_back(round_median[0] - round_median[2]);
  }
  summary.added_median_us = median(added_median);
  summary.raw_median_us = median(medians[1]);
  summary.added_p99_us = median(added_p99);
  summary.handoff_median_us = median(handoff_median);
  summary.beyond_handoff_us = median(beyond_median);
  rows.push_back({"latency median, 100 B (us)", fmt("%.1f", median(medians[0])),
                  fmt("%.1f", median(medians[1])), "", fmt("%+.1f us", summary.added_median_us), "",
                  "<= +15 us", met(summary.added_median_us <= 15)});
  rows.push_back({"latency p99, 100 B (us)", fmt("%.1f", median(p99s[0])),
                  fmt("%.1f", median(p99s[1])), "", fmt("%+.1f us", summary.added_p99_us), "",
                  "(reported)", ""});
  rows.push_back({"reference: raw libcurl on a woken thread, median", "",
                  fmt("%.1f", median(medians[2])), "", fmt("%+.1f us", summary.handoff_median_us),
                  "", "(lower bound)", ""});
  rows.push_back({"reference: raw libcurl on a woken thread, p99", "", fmt("%.1f", median(p99s[2])),
                  "", fmt("%+.1f us", median(handoff_p99)), "", "(lower bound)", ""});
  notes.push_back(
      fmt("latency: telvo's median minus the woken-thread reference's, per round: "
          "%+.1f us (median over rounds)",
          summary.beyond_handoff_us));
}

// --------------------------------------------------------------- large body

struct ChildReport {
  double seconds = 0;
  double peak_mib = 0;
  double base_mib = 0;
  double copy_seconds = 0;
};

// Starts this program again in one of child_main's modes and reads the single line of figures it
// prints. Children run one after another, since this waits for the child to exit.
ChildReport run_child(const Options& options, const std::string& mode) {
  int out[2];
  if (pipe(out) != 0) die("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries out these actions in order: the pipe becomes its standard output first, and
  // then both original descriptors are closed.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  // The child knows only what is listed here, so an option that should affect it has to be passed
  // on explicitly.
  std::vector<std::string> args{"telvo_bench",
                                "--child",
                                mode,
                                "--port",
                                std::to_string(options.port),
                                "--large-size",
                                std::to_string(options.large_size)};
  std::vector<char*> argv;
  // The pointers lead into `args`, which must not change until the child has been started.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // If this end stayed open in the parent, the read loop below would wait forever for the end of
  // the output.
  close(out[1]);
  if (spawned != 0) die("could not start a child process");
  std::string text;
  char chunk[256];
  // Reading to the end comes before waitpid, so that a child with much to print cannot block on a
  // full pipe.
  for (ssize_t got; (got = read(out[0], chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<size_t>(got));
  close(out[0]);
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  ChildReport report;
  // The four numbers are read in the order in which child_main prints them. An exit by signal, a
  // nonzero exit code or an incomplete line ends the whole run.
  if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0 ||
      std::sscanf(text.c_str(), "%lf %lf %lf %lf", &report.seconds, &report.peak_mib,
                  &report.base_mib, &report.copy_seconds) != 4)
    die("the " + mode + " child failed: " + text);
  return report;
}

int child_main(const Options& options) {
  const std::string base = "http://127.0.0.1:" + std::to_string(options.port);
  const std::string small = base + "/small.bin";
  const std::string large = base + "/large.bin";
  const uint64_t size = options.large_size;
  double elapsed = 0;
  double copy_seconds = 0;  // of `elapsed`: the copy-out into the host's buffer
  double base_mib = 0;
  // A mode other than these two runs the raw libcurl branch.
  if (options.child == "telvo" || options.child == "telvo-reuse") {
    // A host that keeps its buffer from one response to the next has it
    // resident already; a fresh one is faulted in by the copy.
    char* buffer = static_cast<char*>(std::malloc(size + 1));
    if (buffer == nullptr) die("out of memory");
    // Writing to the buffer makes its pages resident now, so the later copy causes no page faults
    // for them. It also raises base_mib, which is read after this.
    if (options.child == "telvo-reuse") std::memset(buffer, 1, size + 1);
    if (telvo_init_service() != 1) die("telvo_init_service failed");
    // One small request sets up the service and opens a connection, so that neither counts towards
    // the large request's time or memory growth.
    const int32_t warm = submit_get(small);
    wait_done(warm, false);
    check_telvo_result(warm, kSmallSize);
    telvo_delete_request(warm);
    base_mib = static_cast<double>(vm_hwm_kib()) / 1024;
    const auto start = Clock::now();
    const int32_t rid = submit_get(large);
    if (wait_done(rid, false) != 0) die("large telvo request failed");
    const auto finished = Clock::now();
    const int64_t copied = telvo_get_https_response_data(rid, nullptr, buffer, size + 1);
    const auto copied_out = Clock::now();
    // The clock runs until the body is in the host's buffer, because only then does the host have
    // what raw libcurl delivers directly. The length check follows outside the timed span.
    elapsed = seconds(copied_out - start);
    copy_seconds = seconds(copied_out - finished);
    if (copied != static_cast<int64_t>(size)) die("large telvo body has the wrong length");
    std::free(buffer);
    telvo_delete_request(rid);
    telvo_shutdown();
  } else {
    curl_global_init(CURL_GLOBAL_ALL);
    {
      // The inner block ends the handle's life before curl_global_cleanup, which must come after
      // libcurl's handles are gone.
      bench::RawCurl raw;
      check_raw_result(raw.get(small, kHeaderLines), kSmallSize);
      base_mib = static_cast<double>(vm_hwm_kib()) / 1024;
      const auto start = Clock::now();
      bench::RawResult result = raw.get(large, kHeaderLines);
      elapsed = seconds(Clock::now() - start);
      check_raw_result(result, size);
    }
    curl_global_cleanup();
  }
  // The peak is kept by the kernel, so it still includes the bodies and buffers freed above.
  const double peak_mib = static_cast<double>(vm_hwm_kib()) / 1024;
  // run_child reads exactly these four numbers, in this order, from standard output. Error
  // messages go to standard error and do not mix with them.
  std::printf("%.6f %.3f %.3f %.6f\n", elapsed, peak_mib, base_mib, copy_seconds);
  return 0;
}

void measure_large(const Options& options, int rounds) {
  std::vector<double> fresh_rate, reuse_rate, raw_rate, fresh_ratio, reuse_ratio, copy_share;
  std::vector<double> telvo_growth, raw_growth, telvo_peak, raw_peak, telvo_base;
  const double mb = static_cast<double>(options.large_size) / 1e6;
  // Has no warm-up round, because each child makes a small request of its own before it starts the
  // clock.
  for (int round = 0; round < rounds; ++round) {
    ChildReport fresh, reuse, raw;
    for (int slot = 0; slot < 3; ++slot) {
      switch ((slot + round) % 3) {
        case 0:
          fresh = run_child(options, "telvo");
          break;
        case 1:
          reuse = run_child(options, "telvo-reuse");
          break;
        default:
          raw = run_child(options, "raw");
          break;
      }
    }
    // Rates use megabytes of 10^6 bytes, while memory below is in MiB. A body of 256 MiB is about
    // 268.4 MB, so 2 seconds would show as 134 MB/s.
    fresh_rate.push_back(mb / fresh.seconds);
    reuse_rate.push_back(mb / reuse.seconds);
    raw_rate.push_back(mb / raw.seconds);
    fresh_ratio.push_back(raw.seconds / fresh.seconds);
    reuse_ratio.push_back(raw.seconds / reuse.seconds);
    copy_share.push_back(fresh.copy_seconds / fresh.seconds);
    telvo_peak.push_back(fresh.peak_mib);
    raw_peak.push_back(raw.peak_mib);
    telvo_base.push_back(fresh.base_mib);
    telvo_growth.push_back(fresh.peak_mib - fresh.base_mib);
    raw_growth.push_back(raw.peak_mib - raw.base_mib);
  }
  const double body_mib = static_cast<double>(options.large_size) / (1024.0 * 1024.0);
  // Leaves room for the body twice, once in the library's record and once in the host's buffer,
  // plus 8 MiB. For 256 MiB the limit is 2 * 256 + 8 = 520 MiB.
  const double limit = 2 * body_mib + 8;
  // Memory is judged by its worst round, whereas the speeds are judged by the median.
  const double peak = *std::max_element(telvo_peak.begin(), telvo_peak.end());
  const double growth = *std::max_element(telvo_growth.begin(), telvo_growth.end());
  summary.large_ratio = median(fresh_ratio);
  summary.large_reuse_ratio = median(reuse_ratio);
  summary.large_rss_mib = growth;
  const std::string label = fmt("%.0f MiB", body_mib);
  rows.push_back({"large body " + label + ", fresh host buffer (MB/s)",
                  fmt("%.0f", median(fresh_rate)), fmt("%.0f", median(raw_rate)), "",
                  fmt("%.3fx", summary.large_ratio), "", ">= 0.90x raw",
                  met(summary.large_ratio >= 0.90)});
  rows.push_back({"large body " + label + ", host buffer reused (MB/s)",
                  fmt("%.0f", median(reuse_rate)), fmt("%.0f", median(raw_rate)), "",
                  fmt("%.3fx", summary.large_reuse_ratio), "", ">= 0.90x raw",
                  met(summary.large_reuse_ratio >= 0.90)});
  rows.push_back({"large body " + label + ", peak RSS (MiB)", fmt("%.1f", peak),
                  fmt("%.1f", *std::max_element(raw_peak.begin(), raw_peak.end())), "",
                  fmt("%.2fx", peak / median(raw_peak)), "", "(reported)", ""});
  rows.push_back({"large body " + label + ", peak RSS growth (MiB)", fmt("%.1f", growth),
                  fmt("%.1f", *std::max_element(raw_growth.begin(), raw_growth.end())), "",
                  fmt("%.2fx", growth / median(raw_growth)), "", fmt("<= %.0f MiB", limit),
                  met(growth <= limit)});
  notes.push_back(
      fmt("large body: every contender ran in a child process of its own, peak RSS is its "
          "VmHWM; growth is over the child's peak just before the large request (%.1f MiB "
          "for telvo: libcurl, TLS and the C++ runtime loaded, one small request done); ",
          median(telvo_base)) +
      fmt("the copy-out into a fresh host buffer was %.0f%% of telvo's time",
          100 * median(copy_share)));
}

// ---------------------------------------------------------- registry growth

// Sends standard error to /dev/null for a while: every refused request
// writes one ERROR line.
class QuietStderr {
 public:
  QuietStderr() {
    // Text buffered so far belongs on the real standard error, so it is written out before the
    // switch.
    std::fflush(stderr);
    // A second descriptor for the original stream, without which the destructor could not restore
    // it. The switch applies to the whole process, so lines written by other threads are silenced
    // too.
    saved_ = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    close(null);
  }
  ~QuietStderr() {
    // Flushed while the descriptor still leads to /dev/null; otherwise lines buffered during the
    // quiet time would appear after the switch back.
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_;
};

int32_t submit_refused() {
  const int32_t rid = telvo_create_request_https("GET", kRefusedUrl, kHeaderText, "");
  // The submit itself must succeed even for this URL. The refusal shows up later as a finished,
  // failed request, and that record is what the measurements need.
  if (rid == 0) die("telvo_create_request_https refused a request");
  return rid;
}

// Volatile, so the stores must really happen and the sums built in the timed loops count as used.
volatile int64_t sink;

// Reads the clock once around the whole loop, because a single poll is too short to time alone.
// 200,000 calls in 10 ms give 0.01 * 1e9 / 200000 = 50 ns each.
double ns_per_status(int32_t rid, int calls) {
  int64_t sum = 0;
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) sum += telvo_get_request_status(rid);
  const auto done = Clock::now();
  sink = sum;
  return seconds(done - start) * 1e9 / calls;
}

double ns_per_copy(int32_t rid, int calls) {
  char buffer[256];
  int64_t sum = 0;
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) sum += telvo_get_https_response_data(rid, nullptr, buffer, 256);
  const auto done = Clock::now();
  // Adding a byte of the buffer makes the copied data count as used, not just the returned
  // lengths.
  sink = sum + buffer[0];
  return seconds(done - start) * 1e9 / calls;
}

// The worker's whole cost per request when the transfer itself is nothing:
// requests the library refuses without a connection, submitted at once.
double us_per_refused(int n) {
  std::vector<int32_t> rids(static_cast<size_t>(n));
  Clock::time_point start, done;
  {
    // The quiet block ends before the check below, so that the message of a failed check is still
    // seen.
    QuietStderr quiet;
    start = Clock::now();
    for (int32_t& rid : rids) rid = submit_refused();
    // This wait sleeps between polls. With the default pause of 1000 us and n = 2000 it can add
    // about 1000 / 2000 = 0.5 us to the figure per request.
    wait_done(rids.back(), false);
    done = Clock::now();
  }
  if (telvo_get_https_response_code(rids.back()) != CURLE_UNSUPPORTED_PROTOCOL)
    die("a refused request did not fail as expected");
  for (int32_t rid : rids) telvo_delete_request(rid);
  return seconds(done - start) * 1e6 / n;
}

// K finished records stay in the registry: one real 200 response (the
// oldest), refused requests (finished with code 1, so that refilling to
// 100,000 takes a second, not ten) and, at each measurement, one fresh real
// response as the newest record. K is visited in a rotating order each
// round, shrinking by deletes and growing by submits, and every figure is
// the median over rounds of its ratio to the same round's K=10 figure.
void measure_registry(const Options& options, int rounds) {
  const std::string url = "http://127.0.0.1:" + std::to_string(options.port) + "/small.bin";
  const std::vector<size_t> levels{10, 1000, 10000, 100000};
  const size_t count = levels.size();
  const int32_t oldest = submit_get(url);
  wait_done(oldest, false);
  check_telvo_result(oldest, kSmallSize);
  std::vector<int32_t> fillers;
  auto resize = [&fillers](size_t k) {
    // The oldest and the newest record make up the other two: K = 10 needs 8 fillers. k must not
    // be below 2, or the unsigned subtraction would wrap around.
    const size_t target = k - 2;
    while (fillers.size() > target) {
      telvo_delete_request(fillers.back());
      fillers.pop_back();
    }
    if (fillers.size() < target) {
      QuietStderr quiet;
      while (fillers.size() < target) fillers.push_back(submit_refused());
      // Growing is complete only when the last refused request has finished, since the records are
      // meant to be finished ones during the measurements.
      wait_done(fillers.back(), false);
    }
  };
  // [measure][level][round]
  std::vector<std::vector<std::vector<double>>> values(4, std::vector<std::vector<double>>(count));
  for (int round = -1; round < rounds; ++round) {
    for (size_t step = 0; step < count; ++step) {
      // The warm-up round visits the levels as 0, 1, 2, 3, round 0 as 1, 2, 3, 0 and so on, so a
      // drift of the machine does not always hit the same K.
      const size_t level = (step + static_cast<size_t>(round + 1)) % count;
      resize(levels[level]);
      const int32_t newest = submit_get(url);
      wait_done(newest, false);
      check_telvo_result(newest, kSmallSize);
      // A braced list is evaluated from left to right. The selection figure comes last because it
      // puts 2,000 more records into the registry for a while, which would otherwise disturb the
      // polls.
      const double measured[4] = {ns_per_status(newest, 200000), ns_per_status(oldest, 200000),
                                  ns_per_copy(newest, 100000), us_per_refused(2000)};
      // Removed in the warm-up round too, so that the next resize starts from the oldest record
      // and the fillers alone.
      telvo_delete_request(newest);
      if (round < 0) continue;
      for (size_t m = 0; m < 4; ++m) values[m][level].push_back(measured[m]);
    }
  }
  // A K of 2 leaves no fillers, so this deletes the remaining ones.
  resize(2);
  telvo_delete_request(oldest);

  const char* const names[4] = {
      "status poll, newest record (ns)", "status poll, oldest record (ns)",
      "copy-out 100 B, newest record (ns)", "next-request selection (us/req)"};
  for (size_t m = 0; m < 4; ++m) {
    std::string cells;
    double worst = 0;
    for (size_t level = 0; level < count; ++level) {
      // Cells are at least 10 characters wide, so the four together pass the width by which
      // print_table recognises these rows.
      cells += fmt("%10.3f", median(values[m][level]));
      // Each value is divided by the K = 10 value of its own round: 50 ns against 40 ns is 1.25.
      // The K = 10 level compared with itself gives 1, so `worst` does not fall below 1.
      std::vector<double> ratios;
      for (size_t r = 0; r < values[m][level].size(); ++r)
        ratios.push_back(values[m][level][r] / values[m][0][r]);
      worst = std::max(worst, median(ratios));
    }
    summary.registry_worst = std::max(summary.registry_worst, worst);
    rows.push_back(
        {names[m], cells, "", "", fmt("%.2fx", worst), "", "<= 1.5x of K=10", met(worst <= 1.5)});
  }
  notes.push_back(
      "registry: the four cells are K = 10, 1,000, 10,000 and 100,000 finished records; "
      "'vs raw' holds the worst K's median per-round ratio to K=10; selection is the time per "
      "request of 2,000 refused requests submitted at once, which the worker performs "
      "behind the K finished ones");
}

// ---------------------------------------------------------- polling pressure

// Host threads that poll flat out while active. As a control they spin on
// a mutex of their own instead, which tells what four busy threads cost the
// machine whatever they call.
class Pollers {
 public:
  Pollers(int count, int32_t probe, bool control) : probe_(probe), control_(control) {
    // The threads start inactive and nap until set_active, so creating them does not yet load the
    // machine.
    for (int i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
  }
  ~Pollers() { stop(); }
  Pollers(const Pollers&) = delete;
  Pollers& operator=(const Pollers&) = delete;
  void stop() {
    quit_.store(true);
    for (std::thread& thread : threads_) {
      // A thread already joined is skipped, which lets the destructor call this again after an
      // explicit stop.
      if (thread.joinable()) thread.join();
    }
  }
  void set_active(bool on) {
    active_.store(on);
    // An inactive thread looks at the flag after naps of 1 ms, so 2 ms normally give it time to
    // notice before the timed batch begins.
    if (on) std::this_thread::sleep_for(2ms);  // every poller is spinning
  }
  void set_target(int32_t rid) { target_.store(rid, std::memory_order_relaxed); }
  // Complete only after stop, because a thread adds its count when it leaves its loop.
  uint64_t calls() const { return calls_.load(); }

 private:
  void run() {
    char buffer[256];
    // Each thread has its own mutex, so the control threads keep the processor busy without
    // waiting for one another.
    std::mutex own;
    // Counted locally, since a shared counter bumped on each call would make the pollers slow each
    // other down and blur what is being measured.
    uint64_t calls = 0;
    while (!quit_.load(std::memory_order_relaxed)) {
      if (!active_.load(std::memory_order_relaxed)) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (control_) {
        std::lock_guard<std::mutex> hold(own);
        sink = static_cast<int64_t>(++calls);
        continue;
      }
      // Until the batch's first submit the target is 0 or a request that an earlier batch has
      // deleted. The answer is ignored, as only the load matters.
      telvo_get_request_status(target_.load(std::memory_order_relaxed));
      telvo_get_https_response_data(probe_, nullptr, buffer, sizeof buffer);
      calls += 2;
    }
    calls_.fetch_add(calls);
  }

  const int32_t probe_;
  const bool control_;
  std::atomic<bool> quit_{false};
  std::atomic<bool> active_{false};
  std::atomic<int32_t> target_{0};
  std::atomic<uint64_t> calls_{0};
  std::vector<std::thread> threads_;
};

// Compares telvo beside four pollers with telvo alone, and as a control raw libcurl beside four
// spinning threads with raw libcurl alone. The control shows how much of a slowdown comes from
// busy cores and not from calls into the library.
void measure_pressure(const Options& options, bench::RawCurl& raw, int rounds, int n) {
  const std::string url = "http://127.0.0.1:" + std::to_string(options.port) + "/small.bin";
  // This finished record stays for the whole measurement, so the pollers have a real body to copy
  // out on each turn.
  const int32_t probe = submit_get(url);
  wait_done(probe, false);
  check_telvo_result(probe, kSmallSize);
  std::vector<double> quiet_rate, busy_rate, ratio, control_ratio, quiet_submit, busy_submit;
  double busy_seconds = 0;
  uint64_t calls = 0;
  {
    // Both groups exist throughout, including the quiet batches, where their threads only nap.
    // Quiet and busy batches thus differ in activity and not in the number of threads.
    Pollers pollers(4, probe, false);
    Pollers spinners(4, 0, true);
    auto target = [&pollers](int32_t rid) { pollers.set_target(rid); };
    for (int round = -1; round < rounds; ++round) {
      double quiet = 0, busy = 0, raw_quiet = 0, raw_busy = 0;
      for (int slot = 0; slot < 4; ++slot) {
        // The four phases rotate by one each round, as in the throughput group: the warm-up starts
        // with phase 3 and round 0 with phase 0.
        switch ((slot + round + 4) % 4) {
          case 0:
            quiet = telvo_batch(url, n, kSmallSize);
            quiet_submit.push_back(last_submit_seconds * 1e6 / n);
            break;
          case 1:
            pollers.set_active(true);
            // The hook tells the pollers about each new request, so they ask for the newest one
            // while the batch is being submitted.
            busy = telvo_batch(url, n, kSmallSize, target);
            busy_submit.push_back(last_submit_seconds * 1e6 / n);
            pollers.set_active(false);
            break;
          case 2:
            raw_quiet = raw_batch(raw, url, n, kSmallSize);
            break;
          default:
            spinners.set_active(true);
            raw_busy = raw_batch(raw, url, n, kSmallSize);
            spinners.set_active(false);
            break;
        }
      }
      if (round < 0) continue;
      busy_seconds += busy;
      quiet_rate.push_back(n / quiet);
      busy_rate.push_back(n / busy);
      // Quiet time over busy time is busy rate over quiet rate. 0.38 s alone and 0.40 s beside the
      // pollers give 0.95, which just meets the goal.
      ratio.push_back(quiet / busy);
      control_ratio.push_back(raw_quiet / raw_busy);
    }
    // Joins the threads first, so that the total read on the next line includes each thread's
    // count.
    pollers.stop();
    calls = pollers.calls();
  }
  // Deleted only after the pollers have ended, because they copy from this record until then.
  telvo_delete_request(probe);
  summary.pressure_ratio = median(ratio);
  summary.control_ratio = median(control_ratio);
  rows.push_back({"4 pollers flat out, 100 B, N=" + std::to_string(n) + " (req/s)",
                  fmt("%.0f", median(busy_rate)), "", "", fmt("%.3fx", summary.pressure_ratio), "",
                  ">= 0.95x quiet", met(summary.pressure_ratio >= 0.95)});
  rows.push_back({"reference: raw libcurl beside 4 spinning threads", "", "", "",
                  fmt("%.3fx", summary.control_ratio), "", "(platform cost)", ""});
  notes.push_back(
      fmt("polling pressure: telvo alone ran at %.0f req/s (median); ", median(quiet_rate)) +
      fmt("a submit took %.2f us alone ", median(quiet_submit)) +
      fmt("and %.2f us beside the pollers; ", median(busy_submit)) +
      fmt("the 4 pollers made %.1f million calls per second in all (status of "
          "the newest rid and a 100 B copy-out, alternately); the ratio is "
          "pressured over quiet throughput; the reference row is raw libcurl with "
          "4 threads spinning on mutexes of their own, against raw libcurl alone",
          busy_seconds > 0 ? static_cast<double>(calls) / busy_seconds / 1e6 : 0));
}

// Whether the worker sleeps when there is nothing to do: CPU time the whole
// process uses while the host sleeps with nothing queued.
void measure_idle() {
  const double before = cpu_seconds();
  std::this_thread::sleep_for(300ms);
  // The limit below, 5,000 us of CPU time within 300 ms, is under 2 % of one core. It leaves room
  // for stray activity but not for a busy loop.
  const double used_us = (cpu_seconds() - before) * 1e6;
  rows.push_back({"CPU used while idle for 300 ms (us)", fmt("%.0f", used_us), "", "", "", "",
                  "wakes without polling", met(used_us < 5000)});
}

// The platform's floor for telvo's added latency: a host thread wakes a
// thread asleep on a condition variable and spins until it has run. The
// sleeper first idles as long as the worker does while a request runs.
void measure_wake(int rounds, int per_round, double idle_us) {
  std::mutex lock;
  std::condition_variable wakeup;
  bool posted = false;
  bool quit = false;
  std::atomic<int> seen{0};
  // The thread uses this function's local variables by reference, so it must be joined before the
  // function returns.
  std::thread sleeper([&] {
    std::unique_lock<std::mutex> hold(lock);
    // Counts wakes from 1, in step with the host's `count`, which runs on across rounds and is not
    // reset with the samples.
    for (int count = 1;; ++count) {
      wakeup.wait(hold, [&] { return posted || quit; });
      if (quit) return;
      posted = false;
      seen.store(count, std::memory_order_release);
    }
  });
  std::vector<double> medians, samples;
  for (int round = 0, count = 0; round < rounds; ++round) {
    samples.clear();
    for (int i = 0; i < per_round; ++i) {
      // Gives the sleeper time to be really asleep, and for a realistic length. main passes the
      // raw median latency, so measure_latency has to run first; without it the value is 0.
      std::this_thread::sleep_for(std::chrono::duration<double, std::micro>(idle_us));
      const auto start = Clock::now();
      {
        std::lock_guard<std::mutex> hold(lock);
        posted = true;
      }
      wakeup.notify_one();
      ++count;
      // Ends when the sleeper has stored this wake's number, so the sample spans from before the
      // lock was taken until the other thread has run.
      while (seen.load(std::memory_order_acquire) != count) {
      }
      samples.push_back(seconds(Clock::now() - start) * 1e6);
    }
    medians.push_back(median(samples));
  }
  {
    // Set under the lock for the same reason as `posted`: the sleeper must not test the old value
    // and then miss the notification.
    std::lock_guard<std::mutex> hold(lock);
    quit = true;
  }
  wakeup.notify_one();
  sleeper.join();
  summary.wake_us = median(medians);
  rows.push_back({"reference: one condition-variable wake (us)", fmt("%.1f", summary.wake_us), "",
                  "", "", "", "(platform floor)", ""});
}

// -------------------------------------------------------------------- print

void print_table() {
  std::printf("\n%-46s %13s %12s %12s %11s %10s  %-18s %s\n", "measurement", "telvo", "raw libcurl",
              "cpp-httplib", "vs raw", "vs httplib", "goal", "met");
  for (const Row& row : rows) {
    // Told apart by width alone, so an ordinary figure in this column has to stay within 13
    // characters.
    if (row.telvo.size() > 13) {  // the registry rows: one cell per K
      std::printf("%-46s %s   %11s %10s  %-18s %s\n", row.name.c_str(), row.telvo.c_str(),
                  row.vs_raw.c_str(), "", row.goal.c_str(), row.met.c_str());
      continue;
    }
    std::printf("%-46s %13s %12s %12s %11s %10s  %-18s %s\n", row.name.c_str(), row.telvo.c_str(),
                row.raw.c_str(), row.peer.c_str(), row.vs_raw.c_str(), row.vs_peer.c_str(),
                row.goal.c_str(), row.met.c_str());
  }
  for (const std::string& note : notes) std::printf("  note: %s\n", note.c_str());
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Advances the loop's own index, so that the value is not read again as an option. It ends the
    // program when the argument list stops after the option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + arg);
      return argv[++i];
    };
    if (arg == "--port") {
      // atoi gives 0 for text that is not a number, and the check after the loop rejects that
      // along with a missing --port.
      options.port = std::atoi(value().c_str());
    } else if (arg == "--large-size") {
      options.large_size = std::strtoull(value().c_str(), nullptr, 10);
    } else if (arg == "--quick") {
      options.quick = true;
    } else if (arg == "--child") {
      options.child = value();
    } else if (arg == "--poll-us") {
      // Goes into the global that wait_done reads, not into the options.
      poll_pause = std::chrono::microseconds(std::atoi(value().c_str()));
    } else if (arg == "--only") {
      options.only = value();
    } else if (arg == "--profile") {
      options.profile = value();
    } else if (arg == "--path") {
      options.path = value();
    } else if (arg == "--requests") {
      options.requests = std::atoi(value().c_str());
    } else if (arg == "--batches") {
      options.batches = std::atoi(value().c_str());
    } else {
      die("unknown argument " + arg +
          "; usage: telvo_bench --port PORT [--large-size BYTES] [--quick]");
    }
  }
  if (options.port <= 0) die("usage: telvo_bench --port PORT [--large-size BYTES] [--quick]");
  return options;
}

}  // namespace

// Runs batches of one contender only, so that a profiler sees its cost alone.
int profile_main(const Options& options) {
  if (telvo_init_service() != 1) die("telvo_init_service failed");
  curl_global_init(CURL_GLOBAL_ALL);
  const std::string url = "http://127.0.0.1:" + std::to_string(options.port) + options.path;
  // A path other than the two small files is taken to be the large one, so its body must have the
  // length given by --large-size.
  const uint64_t size = options.path == "/small.bin"    ? kSmallSize
                        : options.path == "/medium.bin" ? kMediumSize
                                                        : options.large_size;
  std::vector<double> rates;
  {
    // The block ends the handle's life before curl_global_cleanup. Both clients are created
    // whichever contender runs, but they connect only when a request is made.
    bench::RawCurl raw;
    httplib::Client peer("127.0.0.1", options.port);
    peer.set_keep_alive(true);
    for (int batch = 0; batch < options.batches; ++batch) {
      double t = 0;
      if (options.profile == "telvo") {
        t = telvo_batch(url, options.requests, size);
      } else if (options.profile == "raw") {
        t = raw_batch(raw, url, options.requests, size);
      } else if (options.profile == "httplib") {
        t = httplib_batch(peer, options.path, options.requests, size);
      } else {
        // The name is first compared here, inside the loop, so a misspelt one ends the run in the
        // first batch.
        die("unknown contender " + options.profile);
      }
      rates.push_back(options.requests / t);
    }
  }
  std::printf("%s %s: median %.0f req/s over %d batches of %d\n", options.profile.c_str(),
              options.path.c_str(), median(rates), options.batches, options.requests);
  curl_global_cleanup();
  telvo_shutdown();
  return 0;
}

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  // Children and profile runs branch off before the setup below, because each does its own
  // initialising and shutting down.
  if (!options.child.empty()) return child_main(options);
  if (!options.profile.empty()) return profile_main(options);

  // Divides the round counts for a quick run using whole numbers: 31 rounds become 10, 15 become 5
  // and 7 become 2.
  const int q = options.quick ? 3 : 1;
  if (telvo_init_service() != 1) die("telvo_init_service failed");
  // libcurl counts these calls, so this one needs its own curl_global_cleanup at the end, whatever
  // the library does for itself.
  curl_global_init(CURL_GLOBAL_ALL);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // Prefers the cores this process may use. The machine's full count is only the fallback when the
  // affinity cannot be read.
  const unsigned cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                             ? static_cast<unsigned>(CPU_COUNT(&allowed))
                             : std::thread::hardware_concurrency();
  std::printf("telvo_bench: %u cores, libcurl %s, server 127.0.0.1:%d\n", cores,
              curl_version_info(CURLVERSION_NOW)->version, options.port);
  // Shows the heading at once even when the output is redirected, since the groups can run for a
  // long time before the table is printed.
  std::fflush(stdout);
  const auto start = Clock::now();
  {
    auto wanted = [&options](const char* group) {
      return options.only.empty() || options.only == group;
    };
    // Comes first, while no benchmark request has been submitted, so the process has as little as
    // possible to do.
    if (wanted("idle")) measure_idle();
    bench::RawCurl raw;
    httplib::Client peer("127.0.0.1", options.port);
    peer.set_keep_alive(true);
    if (wanted("throughput")) {
      std::fprintf(stderr, "telvo_bench: throughput\n");
      measure_throughput(options, raw, peer, "/small.bin", kSmallSize, 1000, 31 / q);
      measure_throughput(options, raw, peer, "/small.bin", kSmallSize, 10000, 7 / q);
      measure_throughput(options, raw, peer, "/medium.bin", kMediumSize, 1000, 21 / q);
    }
    if (wanted("latency")) {
      std::fprintf(stderr, "telvo_bench: latency\n");
      measure_latency(options, raw, 15 / q, 400);
      // Relies on raw_median_us, which the line above has just stored, for how long the sleeper
      // idles before each wake.
      measure_wake(9 / q, 500, summary.raw_median_us);
    }
    if (wanted("large")) {
      std::fprintf(stderr, "telvo_bench: large body\n");
      // The added 1 keeps more than one round in a quick run: 5 / 3 + 1 = 2, against 6 in a full
      // one.
      measure_large(options, 5 / q + 1);
    }
    if (wanted("registry")) {
      std::fprintf(stderr, "telvo_bench: registry growth\n");
      measure_registry(options, 7 / q);
    }
    if (wanted("pressure")) {
      std::fprintf(stderr, "telvo_bench: polling pressure\n");
      measure_pressure(options, raw, 11 / q, 2000);
    }
  }
  // The block above has ended, so the raw handle and the peer client are gone before the global
  // cleanup below.
  print_table();
  std::printf(
      "\nsummary: throughput %.3fx raw libcurl at N=1000, %.3fx at N=10000 (%.2fx cpp-httplib); "
      "latency %+.1f us median, %+.1f us p99 (raw libcurl on a woken thread %+.1f us, one "
      "wake %.1f us); 256 MiB body %.3fx raw (%.3fx into a reused buffer), RSS growth %.0f MiB; "
      "registry K=10..100000 worst %.2fx; 4 pollers %.3fx (4 spinners cost raw %.3fx); "
      "%u cores, %.0f s\n",
      summary.throughput_1k, summary.throughput_10k, summary.throughput_peer,
      summary.added_median_us, summary.added_p99_us, summary.handoff_median_us, summary.wake_us,
      summary.large_ratio, summary.large_reuse_ratio, summary.large_rss_mib, summary.registry_worst,
      summary.pressure_ratio, summary.control_ratio, cores, seconds(Clock::now() - start));
  std::fflush(stdout);
  curl_global_cleanup();
  telvo_shutdown();
  return 0;
}
