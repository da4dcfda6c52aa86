// Polling pressure: host threads polling flat out while a batch flows, and
// what as many busy threads that share nothing cost raw libcurl and telvo.
#include <atomic>
#include <mutex>
#include <thread>

#include "bench.h"
#include "groups.h"
#include "telvo/telvo.h"
#include "telvo/telvo_ext.h"

namespace bench {
using namespace std::chrono_literals;

// What the busy threads do: poll the library, call it for nothing shared,
// or spin on a mutex of their own (what four busy threads cost the machine
// whatever they call).
enum class Load { Poll, Version, Spin };

// Threads are created once and parked between batches, so starting them never falls inside a timed
// batch. While inactive, each naps for 1 ms at a time and rechecks active_; stop() ends them for
// good.
class Pollers {
 public:
  Pollers(int count, int32_t probe, Load load) : probe_(probe), load_(load) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
  }
  ~Pollers() { stop(); }
  Pollers(const Pollers&) = delete;
  Pollers& operator=(const Pollers&) = delete;
  // Safe to call twice: a thread already joined is no longer joinable, so the destructor can
  // follow an explicit stop().
  void stop() {
    quit_.store(true);
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  // Switching on waits 2 ms, longer than the 1 ms nap of a parked thread. Switching off does not
  // wait: a thread may finish the pass it is in.
  void set_active(bool on) {
    active_.store(on);
    if (on) std::this_thread::sleep_for(2ms);  // every poller is spinning
  }
  // Relaxed order is enough because the rid is only a number; no other data is published through
  // it.
  void set_target(int32_t rid) { target_.store(rid, std::memory_order_relaxed); }
  uint64_t calls() const { return calls_.load(); }

 private:
  void run() {
    char buffer[256];
    // One mutex per thread, so locking it never contends with another thread.
    std::mutex own;
    uint64_t calls = 0;
    while (!quit_.load(std::memory_order_relaxed)) {
      if (!active_.load(std::memory_order_relaxed)) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (load_ == Load::Spin) {
        std::lock_guard<std::mutex> hold(own);
        sink = static_cast<int64_t>(++calls);
        continue;
      }
      if (load_ == Load::Version) {
        sink = telvo_get_version();
        ++calls;
        continue;
      }
      // One pass is two library calls: the status of the current target, then a copy of the
      // finished probe's body into this thread's own buffer.
      telvo_get_request_status(target_.load(std::memory_order_relaxed));
      telvo_get_https_response_data(probe_, nullptr, buffer, sizeof buffer);
      calls += 2;
    }
    // Each thread adds its count once, on leaving the loop, which keeps a shared counter out of
    // the polling. calls() is therefore complete only after stop().
    calls_.fetch_add(calls);
  }

  const int32_t probe_;
  const Load load_;
  std::atomic<bool> quit_{false};
  std::atomic<bool> active_{false};
  std::atomic<int32_t> target_{0};
  std::atomic<uint64_t> calls_{0};
  std::vector<std::thread> threads_;
};

// Runs the five kinds of batch in every round and compares them within that round, then reports
// the median of the ratios.
void measure_pressure(const Options& options, RawCurl& raw, int rounds, int n) {
  const std::string url = "http://127.0.0.1:" + std::to_string(options.port) + "/small.bin";
  // The probe is completed but not deleted, so the pollers have a body to copy throughout.
  const int32_t probe = submit_get(url);
  wait_done(probe, false);
  check_telvo_result(probe, kSmallSize);
  std::vector<double> quiet_rate, busy_rate, ratio, control_ratio, callers_ratio;
  std::vector<double> quiet_submit, busy_submit, quiet_delete, busy_delete;
  // Per kind of batch: telvo quiet, beside the pollers, raw quiet, beside
  // the spinners, telvo beside the threads that call for nothing shared.
  constexpr int kKinds = 5;
  double busy_seconds = 0;
  uint64_t calls = 0;
  {
    // All twelve threads live through the whole block, but at most one group is active at a time.
    // The last two groups never use their probe, hence the 0.
    Pollers pollers(4, probe, Load::Poll);
    Pollers spinners(4, 0, Load::Spin);
    Pollers callers(4, 0, Load::Version);
    const std::function<void(int32_t)> target = [&pollers](int32_t rid) {
      pollers.set_target(rid);
    };
    const std::function<void(int32_t)> no_target;
    for (int round = -1; round < rounds; ++round) {
      double seconds_of[kKinds] = {};
      for (int slot = 0; slot < kKinds; ++slot) {
        // Rotates which kind goes first: round -1 starts with (0 - 1 + 5) % 5 = 4, round 0 with
        // kind 0. Adding kKinds keeps the remainder from going negative.
        const int kind = (slot + round + kKinds) % kKinds;
        Pollers* busy = kind == 1   ? &pollers
                        : kind == 3 ? &spinners
                        : kind == 4 ? &callers
                                    : nullptr;
        if (busy != nullptr) busy->set_active(true);
        if (kind == 2 || kind == 3) {
          seconds_of[kind] = raw_batch(raw, url, n, kSmallSize);
        } else {
          seconds_of[kind] = telvo_batch(url, n, kSmallSize, kind == 1 ? target : no_target);
        }
        if (busy != nullptr) busy->set_active(false);
        if (kind == 0) {
          // Read before the next telvo batch replaces the figures. Seconds become microseconds per
          // request: 0.002 s over 2000 requests is 1 us.
          quiet_submit.push_back(last_submit_seconds * 1e6 / n);
          quiet_delete.push_back(last_delete_seconds * 1e6 / n);
        } else if (kind == 1) {
          busy_submit.push_back(last_submit_seconds * 1e6 / n);
          busy_delete.push_back(last_delete_seconds * 1e6 / n);
        }
      }
      // Round -1 is a warm-up that enters no rate or ratio.
      if (round < 0) continue;
      busy_seconds += seconds_of[1];
      quiet_rate.push_back(n / seconds_of[0]);
      busy_rate.push_back(n / seconds_of[1]);
      // Both batches have n requests, so quiet time over busy time equals busy throughput over
      // quiet: 0.10 s against 0.125 s gives 0.8x.
      ratio.push_back(seconds_of[0] / seconds_of[1]);
      control_ratio.push_back(seconds_of[2] / seconds_of[3]);
      callers_ratio.push_back(seconds_of[0] / seconds_of[4]);
    }
    pollers.stop();
    calls = pollers.calls();
  }
  // Deleted only after the block has joined every thread that reads it.
  telvo_delete_request(probe);
  summary.pressure_ratio = median(ratio);
  summary.control_ratio = median(control_ratio);
  // The limit moves with the machine: if the spinners bring raw libcurl to 0.90x, telvo meets it
  // from 0.88x.
  rows.push_back({"4 pollers flat out, 100 B, N=" + std::to_string(n) + " (req/s)",
                  fmt("%.0f", median(busy_rate)), "", "", fmt("%.3fx", summary.pressure_ratio), "",
                  ">= reference-0.02",
                  met(summary.pressure_ratio >= summary.control_ratio - 0.02)});
  rows.push_back({"reference: raw libcurl beside 4 spinning threads", "", "", "",
                  fmt("%.3fx", summary.control_ratio), "", "(platform cost)", ""});
  rows.push_back({"telvo beside 4 threads calling telvo_get_version", "", "", "",
                  fmt("%.3fx", median(callers_ratio)), "", "(telvo's own)", ""});
  notes.push_back(
      fmt("polling pressure: telvo alone ran at %.0f req/s (median); ", median(quiet_rate)) +
      fmt("a submit took %.2f us alone ", median(quiet_submit)) +
      fmt("and %.2f us beside the pollers, ", median(busy_submit)) +
      fmt("a delete %.2f us alone ", median(quiet_delete)) +
      fmt("and %.2f us beside them; ", median(busy_delete)) +
      fmt("the 4 pollers made %.1f million calls per second in all (status of "
          "the newest rid and a 100 B copy-out, alternately); the ratio is "
          "pressured over quiet throughput; the reference row is raw libcurl with "
          "4 threads spinning on mutexes of their own, against raw libcurl alone",
          busy_seconds > 0 ? static_cast<double>(calls) / busy_seconds / 1e6 : 0));
}

}  // namespace bench
