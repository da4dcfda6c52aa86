// A large body, each contender in a child process of its own so that its
// peak resident set is its own.
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench.h"
#include "groups.h"
#include "telvo/telvo.h"

namespace bench {
using namespace std::chrono_literals;

// One child's figures, in the order in which child_main prints them and run_child reads them.
struct ChildReport {
  double seconds = 0;
  double peak_mib = 0;
  // The peak just before the large request; taken from peak_mib it leaves the growth that request
  // caused.
  double base_mib = 0;
  // Already contained in `seconds`, and 0 for raw libcurl, which has no separate copy-out.
  double copy_seconds = 0;
  double faults = 0;  // minor page faults of the whole process during the large request
};

// Starts this same program again through /proc/self/exe, with the mode telling child_main which
// contender to play. A new process is needed per run because a peak resident set never goes down.
ChildReport run_child(const Options& options, const std::string& mode) {
  const std::string text = run_captured(
      "/proc/self/exe", {"telvo_bench", "--child", mode, "--port", std::to_string(options.port),
                         "--large-size", std::to_string(options.large_size)});
  ChildReport report;
  // Five numbers have to be read, so a child that died or printed something else first stops the
  // benchmark instead of leaving zeros in a report.
  if (std::sscanf(text.c_str(), "%lf %lf %lf %lf %lf", &report.seconds, &report.peak_mib,
                  &report.base_mib, &report.copy_seconds, &report.faults) != 5)
    die("the " + mode + " child wrote no figures: " + text);
  return report;
}

// Performs one small request to warm up, then one large request that is timed, and prints a single
// line for run_child. Peak and fault count are read just before the large request, so start-up
// costs stay out of growth and faults.
int child_main(const Options& options) {
  const std::string base = "http://127.0.0.1:" + std::to_string(options.port);
  const std::string small = base + "/small.bin";
  const std::string large = base + "/large.bin";
  const uint64_t size = options.large_size;
  double elapsed = 0;
  double copy_seconds = 0;  // of `elapsed`: the copy-out into the host's buffer
  double base_mib = 0;
  long faults = 0;  // minor page faults during the large request
  // A test for the prefix: "telvo", "telvo-reuse" and "telvo-huge" come here and differ only in
  // how the buffer is prepared.
  if (options.child.rfind("telvo", 0) == 0) {
    // A host that keeps its buffer from one response to the next has it
    // resident already; a fresh one is faulted in by the copy, a page fault
    // per 4 KiB, or per 2 MiB when the host asks for huge pages as the host
    // guide shows.
    constexpr size_t kHugePage = size_t{2} << 20;
    void* block = nullptr;
    if (posix_memalign(&block, kHugePage, size + 1) != 0) die("out of memory");
    char* buffer = static_cast<char*>(block);
    // The length is rounded down to whole huge pages, so the advice stays inside the block: 5 MiB
    // becomes 4 MiB, and 256 MiB stays as it is. The result is ignored, as without huge pages the
    // run still works on ordinary ones.
    if (options.child == "telvo-huge") madvise(buffer, size & ~(kHugePage - 1), MADV_HUGEPAGE);
    // Writing to the block makes its pages resident before the base peak and fault count are read,
    // so the later copy does not fault them in.
    if (options.child == "telvo-reuse") std::memset(buffer, 1, size + 1);
    start_warm(small, kSmallSize);
    base_mib = static_cast<double>(vm_hwm_kib()) / 1024;
    faults = minor_faults();
    const auto start = Clock::now();
    const int32_t rid = submit_get(large);
    if (wait_done(rid, false) != 0) die("large telvo request failed");
    const auto finished = Clock::now();
    const int64_t copied = telvo_get_https_response_data(rid, nullptr, buffer, size + 1);
    const auto copied_out = Clock::now();
    // Read after the copy-out, so the faults of filling a fresh buffer are included.
    faults = minor_faults() - faults;
    elapsed = seconds(copied_out - start);
    copy_seconds = seconds(copied_out - finished);
    // Checked once the clock readings are done, and before anything is reported.
    if (copied != static_cast<int64_t>(size)) die("large telvo body has the wrong length");
    std::free(buffer);
    telvo_delete_request(rid);
    telvo_shutdown();
  } else {
    // The inner braces matter: they destroy the handle and the result before curl_global_cleanup
    // runs, which must come after libcurl's last use.
    curl_global_init(CURL_GLOBAL_ALL);
    {
      RawCurl raw;
      check_raw_result(raw.get(small, kHeaderLines), kSmallSize);
      base_mib = static_cast<double>(vm_hwm_kib()) / 1024;
      faults = minor_faults();
      const auto start = Clock::now();
      RawResult result = raw.get(large, kHeaderLines);
      elapsed = seconds(Clock::now() - start);
      faults = minor_faults() - faults;
      check_raw_result(result, size);
    }
    curl_global_cleanup();
  }
  // VmHWM is a high-water mark, so it still holds the peak although the body and the buffer are
  // already freed.
  const double peak_mib = static_cast<double>(vm_hwm_kib()) / 1024;
  // The order and number of values must match the sscanf in run_child.
  std::printf("%.6f %.3f %.3f %.6f %ld\n", elapsed, peak_mib, base_mib, copy_seconds, faults);
  return 0;
}

// Each round runs the four modes once and compares them within that round. There is no warm-up
// round to discard, as each child is a fresh process and warms itself up.
void measure_large(const Options& options, int rounds) {
  std::vector<double> fresh_rate, reuse_rate, raw_rate, fresh_ratio, reuse_ratio, copy_share;
  std::vector<double> telvo_growth, raw_growth, telvo_peak, raw_peak, telvo_base;
  std::vector<double> fresh_faults, reuse_faults, raw_faults, huge_ratio, huge_faults;
  const double mb = static_cast<double>(options.large_size) / 1e6;
  for (int round = 0; round < rounds; ++round) {
    ChildReport fresh, reuse, huge, raw;
    for (int slot = 0; slot < 4; ++slot) {
      // Shifts the order by one each round: round 0 starts with "telvo", round 1 with
      // "telvo-reuse". Rounds start at 0 here, so the sum is never negative.
      switch ((slot + round) % 4) {
        case 0:
          fresh = run_child(options, "telvo");
          break;
        case 1:
          reuse = run_child(options, "telvo-reuse");
          break;
        case 2:
          huge = run_child(options, "telvo-huge");
          break;
        default:
          raw = run_child(options, "raw");
          break;
      }
    }
    fresh_rate.push_back(mb / fresh.seconds);
    reuse_rate.push_back(mb / reuse.seconds);
    raw_rate.push_back(mb / raw.seconds);
    // Raw time over telvo time, so below 1 means telvo was slower: 0.20 s against 0.25 s gives
    // 0.80x, which misses the 0.85x goal.
    fresh_ratio.push_back(raw.seconds / fresh.seconds);
    reuse_ratio.push_back(raw.seconds / reuse.seconds);
    copy_share.push_back(fresh.copy_seconds / fresh.seconds);
    telvo_peak.push_back(fresh.peak_mib);
    raw_peak.push_back(raw.peak_mib);
    telvo_base.push_back(fresh.base_mib);
    // Only the fresh-buffer run is used. In the reuse run the host's buffer is already part of the
    // base, so its growth would leave that memory out.
    telvo_growth.push_back(fresh.peak_mib - fresh.base_mib);
    raw_growth.push_back(raw.peak_mib - raw.base_mib);
    fresh_faults.push_back(fresh.faults);
    huge_faults.push_back(huge.faults);
    huge_ratio.push_back(raw.seconds / huge.seconds);
    reuse_faults.push_back(reuse.faults);
    raw_faults.push_back(raw.faults);
  }
  const double body_mib = static_cast<double>(options.large_size) / (1024.0 * 1024.0);
  // Allows for two copies of the body, the library's and the host's fresh buffer, plus 8 MiB. A
  // body of 256 MiB gives a limit of 520 MiB.
  const double limit = 2 * body_mib + 8;
  // The memory goal is held against the worst round, not the median, so a single round that grows
  // too far misses it.
  const double peak = *std::max_element(telvo_peak.begin(), telvo_peak.end());
  const double growth = *std::max_element(telvo_growth.begin(), telvo_growth.end());
  summary.large_ratio = median(fresh_ratio);
  summary.large_reuse_ratio = median(reuse_ratio);
  summary.large_rss_mib = growth;
  const std::string label = fmt("%.0f MiB", body_mib);
  rows.push_back({"large body " + label + ", fresh host buffer (MB/s)",
                  fmt("%.0f", median(fresh_rate)), fmt("%.0f", median(raw_rate)), "",
                  fmt("%.3fx", summary.large_ratio), "", ">= 0.85x raw",
                  met(summary.large_ratio >= 0.85)});
  rows.push_back({"large body " + label + ", host buffer reused (MB/s)",
                  fmt("%.0f", median(reuse_rate)), fmt("%.0f", median(raw_rate)), "",
                  fmt("%.3fx", summary.large_reuse_ratio), "", ">= 1.0x raw",
                  met(summary.large_reuse_ratio >= 1.0)});
  rows.push_back({"large body " + label + ", fresh buffer, huge pages", "", "", "",
                  fmt("%.3fx", median(huge_ratio)), "", "(reported)", ""});
  rows.push_back({"large body " + label + ", minor faults, reused buffer",
                  fmt("%.0f", median(reuse_faults)), fmt("%.0f", median(raw_faults)), "",
                  fmt("%.2fx", median(reuse_faults) / median(raw_faults)), "", "(reported)", ""});
  rows.push_back({"large body " + label + ", minor faults, fresh buffer",
                  fmt("%.0f", median(fresh_faults)), fmt("%.0f", median(raw_faults)), "",
                  fmt("%.2fx", median(fresh_faults) / median(raw_faults)), "", "(reported)", ""});
  rows.push_back({"large body " + label + ", minor faults, fresh, huge pages",
                  fmt("%.0f", median(huge_faults)), fmt("%.0f", median(raw_faults)), "",
                  fmt("%.2fx", median(huge_faults) / median(raw_faults)), "", "(reported)", ""});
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

}  // namespace bench
