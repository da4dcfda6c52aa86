// Registry growth: polls, copy-outs and the next-request selection with up
// to 100,000 finished records left undeleted.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "bench.h"
#include "groups.h"
#include "telvo/telvo.h"

namespace bench {
using namespace std::chrono_literals;

// Sends standard error to /dev/null for a while: every refused request
// writes one ERROR line.
class QuietStderr {
 public:
  QuietStderr() {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    close(null);
  }
  ~QuietStderr() {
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
  if (rid == 0) die("telvo_create_request_https refused a request");
  return rid;
}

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
  sink = sum + buffer[0];
  return seconds(done - start) * 1e9 / calls;
}

// The worker's whole cost per request when the transfer itself is nothing:
// requests the library refuses without a connection, submitted at once.
double us_per_refused(int n) {
  std::vector<int32_t> rids(static_cast<size_t>(n));
  Clock::time_point start, done;
  {
    QuietStderr quiet;
    start = Clock::now();
    for (int32_t& rid : rids) rid = submit_refused();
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
    const size_t target = k - 2;
    while (fillers.size() > target) {
      telvo_delete_request(fillers.back());
      fillers.pop_back();
    }
    if (fillers.size() < target) {
      QuietStderr quiet;
      while (fillers.size() < target) fillers.push_back(submit_refused());
      wait_done(fillers.back(), false);
    }
  };
  // [measure][level][round]
  std::vector<std::vector<std::vector<double>>> values(4, std::vector<std::vector<double>>(count));
  for (int round = -1; round < rounds; ++round) {
    for (size_t step = 0; step < count; ++step) {
      const size_t level = (step + static_cast<size_t>(round + 1)) % count;
      resize(levels[level]);
      const int32_t newest = submit_get(url);
      wait_done(newest, false);
      check_telvo_result(newest, kSmallSize);
      const double measured[4] = {ns_per_status(newest, 200000), ns_per_status(oldest, 200000),
                                  ns_per_copy(newest, 100000), us_per_refused(2000)};
      telvo_delete_request(newest);
      if (round < 0) continue;
      for (size_t m = 0; m < 4; ++m) values[m][level].push_back(measured[m]);
    }
  }
  resize(2);
  telvo_delete_request(oldest);

  const char* const names[4] = {
      "status poll, newest record (ns)", "status poll, oldest record (ns)",
      "copy-out 100 B, newest record (ns)", "next-request selection (us/req)"};
  for (size_t m = 0; m < 4; ++m) {
    std::string cells;
    double worst = 0;
    for (size_t level = 0; level < count; ++level) {
      cells += fmt("%10.3f", median(values[m][level]));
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

}  // namespace bench
