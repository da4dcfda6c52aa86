// Latency of one request at a time, against raw libcurl in the host's thread
// and on a woken thread, and the platform's floor: one condition-variable wake.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bench.h"
#include "groups.h"
#include "telvo/telvo.h"

namespace bench {
using namespace std::chrono_literals;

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
    ++count_;
    while (done_.load(std::memory_order_acquire) != count_) {
    }
    check_raw_result(result_, kSmallSize);
  }

 private:
  void run() {
    RawCurl raw;
    std::unique_lock<std::mutex> hold(lock_);
    for (uint64_t count = 1;; ++count) {
      wakeup_.wait(hold, [this] { return posted_ || quit_; });
      if (quit_) return;
      posted_ = false;
      const std::string url = url_;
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
  RawResult result_;  // written by the thread before done_, read by the host after
  std::atomic<uint64_t> done_{0};
  uint64_t count_ = 0;  // the host's alone
  std::thread thread_;
};

// CPU time of the whole process per request for a host that sleeps
// between its polls: what the worker burns (its transfer, and its watching
// for the next request before it sleeps) against raw libcurl's request in
// the host's thread.
void measure_cpu_per_request(const Options& options, RawCurl& raw, int requests) {
  const std::string url = url_of(options, "/small.bin");
  double telvo_us = 0, raw_us = 0;
  for (int contender = 0; contender < 2; ++contender) {
    const double before = cpu_seconds();
    for (int i = 0; i < requests; ++i) {
      if (contender == 0) {
        const int32_t rid = submit_get(url);
        if (wait_done(rid, false) != 0) die("telvo request failed");
        telvo_delete_request(rid);
      } else {
        check_raw_result(raw.get(url, kHeaderLines), kSmallSize);
        std::this_thread::sleep_for(poll_pause);
      }
    }
    (contender == 0 ? telvo_us : raw_us) = (cpu_seconds() - before) * 1e6 / requests;
  }
  rows.push_back({"CPU per request, host sleeping between polls (us)", fmt("%.1f", telvo_us),
                  fmt("%.1f", raw_us), "", fmt("%+.1f us", telvo_us - raw_us), "", "(reported)",
                  ""});
}

void measure_latency(const Options& options, RawCurl& raw, int rounds, int per_round) {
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
          const int32_t status = wait_done(rid, true);
          const auto done = Clock::now();
          if (status != 0 || telvo_get_https_response_code(rid) != 200)
            die("telvo latency request failed");
          telvo_delete_request(rid);
          samples.push_back(seconds(done - start) * 1e6);
        } else if (contender == 1) {
          RawResult result = raw.get(url, kHeaderLines);
          const auto done = Clock::now();
          check_raw_result(result, kSmallSize);
          samples.push_back(seconds(done - start) * 1e6);
        } else {
          handoff.get(url);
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
                  "(reported)", ""});
  rows.push_back({"latency p99, 100 B (us)", fmt("%.1f", median(p99s[0])),
                  fmt("%.1f", median(p99s[1])), "", fmt("%+.1f us", summary.added_p99_us), "",
                  "(reported)", ""});
  rows.push_back({"reference: raw libcurl on a woken thread, median", "",
                  fmt("%.1f", median(medians[2])), "", fmt("%+.1f us", summary.handoff_median_us),
                  "", "(lower bound)", ""});
  rows.push_back({"reference: raw libcurl on a woken thread, p99", "", fmt("%.1f", median(p99s[2])),
                  "", fmt("%+.1f us", median(handoff_p99)), "", "(lower bound)", ""});
  rows.push_back({"latency median over the woken-thread reference", "", "", "",
                  fmt("%+.1f us", summary.beyond_handoff_us), "", "<= +5 us",
                  met(summary.beyond_handoff_us <= 5)});
  notes.push_back(
      "latency: 'over the woken-thread reference' is telvo's median minus the reference's "
      "median, per round, the median over rounds");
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
  std::thread sleeper([&] {
    std::unique_lock<std::mutex> hold(lock);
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
      std::this_thread::sleep_for(std::chrono::duration<double, std::micro>(idle_us));
      const auto start = Clock::now();
      {
        std::lock_guard<std::mutex> hold(lock);
        posted = true;
      }
      wakeup.notify_one();
      ++count;
      while (seen.load(std::memory_order_acquire) != count) {
      }
      samples.push_back(seconds(Clock::now() - start) * 1e6);
    }
    medians.push_back(median(samples));
  }
  {
    std::lock_guard<std::mutex> hold(lock);
    quit = true;
  }
  wakeup.notify_one();
  sleeper.join();
  summary.wake_us = median(medians);
  rows.push_back({"reference: one condition-variable wake (us)", fmt("%.1f", summary.wake_us), "",
                  "", "", "", "(platform floor)", ""});
}

// Whether the worker sleeps when there is nothing to do: CPU time the whole
// process uses while the host sleeps with nothing queued.
void measure_idle() {
  const double before = cpu_seconds();
  std::this_thread::sleep_for(300ms);
  const double used_us = (cpu_seconds() - before) * 1e6;
  rows.push_back({"CPU used while idle for 300 ms (us)", fmt("%.0f", used_us), "", "", "", "",
                  "wakes without polling", met(used_us < 5000)});
}

}  // namespace bench
