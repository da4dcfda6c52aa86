// Polling pressure: host threads polling flat out while a batch flows, and
// what as many busy threads that share nothing cost raw libcurl and telvo.
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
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

// The threads of this process that are busy threads, which the CPU times
// below leave out.
std::mutex busy_threads_lock;
std::set<long> busy_threads;

// CPU times in milliseconds, from the scheduler's own accounting (where the
// kernel has it): the main thread, every other thread of this process but
// the busy ones (telvo's worker), and the server.
struct CpuTimes {
  double main = 0, others = 0, server = 0;
  double wall = 0;
  bool known = true;
};

double scheduled_ms(const std::string& path, bool& known) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("se.sum_exec_runtime", 0) == 0)
      return std::atof(line.substr(line.find(':') + 1).c_str());
  }
  known = false;
  return 0;
}

CpuTimes cpu_times(int server_pid) {
  CpuTimes times;
  times.wall = seconds(Clock::now().time_since_epoch()) * 1e3;
  const long self = getpid();
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return {0, 0, 0, times.wall, false};
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const long tid = std::atol(entry->d_name);
    {
      std::lock_guard<std::mutex> hold(busy_threads_lock);
      if (busy_threads.count(tid) != 0) continue;
    }
    const double ms =
        scheduled_ms(std::string("/proc/self/task/") + entry->d_name + "/sched", times.known);
    (tid == self ? times.main : times.others) += ms;
  }
  closedir(tasks);
  if (server_pid > 0)
    times.server = scheduled_ms("/proc/" + std::to_string(server_pid) + "/sched", times.known);
  else
    times.known = false;
  return times;
}

// Per request of the batches of one kind: the CPU time of the thread that
// ran the transfers, and the time that neither it nor the server ran (the
// wakes between them).
struct TransferTimes {
  std::vector<double> cpu_us, idle_us;
  void add(const CpuTimes& before, const CpuTimes& after, bool on_worker, int n) {
    if (!before.known || !after.known) return;
    const double cpu = on_worker ? after.others - before.others : after.main - before.main;
    const double wall = after.wall - before.wall;
    cpu_us.push_back(cpu * 1e3 / n);
    idle_us.push_back((wall - cpu - (after.server - before.server)) * 1e3 / n);
  }
};

class Pollers {
 public:
  Pollers(int count, int32_t probe, Load load) : probe_(probe), load_(load) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
  }
  ~Pollers() { stop(); }
  Pollers(const Pollers&) = delete;
  Pollers& operator=(const Pollers&) = delete;
  void stop() {
    quit_.store(true);
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  void set_active(bool on) {
    active_.store(on);
    if (on) std::this_thread::sleep_for(2ms);  // every poller is spinning
  }
  void set_target(int32_t rid) { target_.store(rid, std::memory_order_relaxed); }
  uint64_t calls() const { return calls_.load(); }

 private:
  void run() {
    {
      std::lock_guard<std::mutex> hold(busy_threads_lock);
      busy_threads.insert(static_cast<long>(syscall(SYS_gettid)));
    }
    char buffer[256];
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
      telvo_get_request_status(target_.load(std::memory_order_relaxed));
      telvo_get_https_response_data(probe_, nullptr, buffer, sizeof buffer);
      calls += 2;
    }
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

void measure_pressure(const Options& options, RawCurl& raw, int rounds, int n) {
  const std::string url = "http://127.0.0.1:" + std::to_string(options.port) + "/small.bin";
  const int32_t probe = submit_get(url);
  wait_done(probe, false);
  check_telvo_result(probe, kSmallSize);
  std::vector<double> quiet_rate, busy_rate, ratio, control_ratio, idle_ratio;
  std::vector<double> quiet_submit, busy_submit, quiet_delete, busy_delete;
  // Per kind of batch: telvo quiet, beside the pollers, raw quiet, beside
  // the spinners, telvo beside the threads that call for nothing shared.
  constexpr int kKinds = 5;
  TransferTimes times[kKinds];
  double busy_seconds = 0;
  uint64_t calls = 0;
  {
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
        const int kind = (slot + round + kKinds) % kKinds;
        Pollers* busy = kind == 1   ? &pollers
                        : kind == 3 ? &spinners
                        : kind == 4 ? &callers
                                    : nullptr;
        if (busy != nullptr) busy->set_active(true);
        const CpuTimes before = cpu_times(options.server_pid);
        if (kind == 2 || kind == 3) {
          seconds_of[kind] = raw_batch(raw, url, n, kSmallSize);
        } else {
          seconds_of[kind] = telvo_batch(url, n, kSmallSize, kind == 1 ? target : no_target);
        }
        const CpuTimes after = cpu_times(options.server_pid);
        if (busy != nullptr) busy->set_active(false);
        if (round >= 0) times[kind].add(before, after, kind != 2 && kind != 3, n);
        if (kind == 0) {
          quiet_submit.push_back(last_submit_seconds * 1e6 / n);
          quiet_delete.push_back(last_delete_seconds * 1e6 / n);
        } else if (kind == 1) {
          busy_submit.push_back(last_submit_seconds * 1e6 / n);
          busy_delete.push_back(last_delete_seconds * 1e6 / n);
        }
      }
      if (round < 0) continue;
      busy_seconds += seconds_of[1];
      quiet_rate.push_back(n / seconds_of[0]);
      busy_rate.push_back(n / seconds_of[1]);
      ratio.push_back(seconds_of[0] / seconds_of[1]);
      control_ratio.push_back(seconds_of[2] / seconds_of[3]);
      idle_ratio.push_back(seconds_of[0] / seconds_of[4]);
    }
    pollers.stop();
    calls = pollers.calls();
  }
  telvo_delete_request(probe);
  summary.pressure_ratio = median(ratio);
  summary.control_ratio = median(control_ratio);
  rows.push_back({"4 pollers flat out, 100 B, N=" + std::to_string(n) + " (req/s)",
                  fmt("%.0f", median(busy_rate)), "", "", fmt("%.3fx", summary.pressure_ratio), "",
                  ">= reference-0.02",
                  met(summary.pressure_ratio >= summary.control_ratio - 0.02)});
  rows.push_back({"reference: raw libcurl beside 4 spinning threads", "", "", "",
                  fmt("%.3fx", summary.control_ratio), "", "(platform cost)", ""});
  rows.push_back({"telvo beside 4 threads calling telvo_get_version", "", "", "",
                  fmt("%.3fx", median(idle_ratio)), "", "(telvo's own)", ""});
  std::string split;
  if (!times[0].cpu_us.empty() && times[0].cpu_us.size() == times[4].cpu_us.size()) {
    auto rise = [&times](int kind, int base, bool idle) {
      const TransferTimes& a = times[kind];
      const TransferTimes& b = times[base];
      return median(idle ? a.idle_us : a.cpu_us) - median(idle ? b.idle_us : b.cpu_us);
    };
    split = fmt("; per request, the thread that ran the transfers took %.1f us of CPU",
                median(times[0].cpu_us)) +
            fmt(" alone, %+.1f us beside the pollers", rise(1, 0, false)) +
            fmt(" (%+.1f us beside the threads calling telvo_get_version;", rise(4, 0, false)) +
            fmt(" raw libcurl %+.1f us beside the spinners)", rise(3, 2, false)) +
            fmt(", and neither it nor the server ran for %+.1f us more", rise(1, 0, true)) +
            fmt(" beside the pollers (%+.1f us;", rise(4, 0, true)) +
            fmt(" raw libcurl %+.1f us)", rise(3, 2, true));
  }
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
          busy_seconds > 0 ? static_cast<double>(calls) / busy_seconds / 1e6 : 0) +
      split);
}

}  // namespace bench
