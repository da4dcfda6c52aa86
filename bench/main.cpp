// The benchmark's driver: telvo, through its nine exported functions only,
// against the limit of its design (a raw libcurl loop on one
// reset-per-request handle) and against a peer (cpp-httplib's keep-alive
// client), on a local server. Contenders alternate round by round; every
// figure compared is the median of per-round ratios, so drift of the
// machine during the run cancels out. One file per group of measurements
// (groups.h); bench.h holds the contenders and what the groups share.
//
//   telvo_bench --port PORT [--tls-port PORT --tls11-port PORT] [--hol-port PORT]
//               [--large-size BYTES] [--huge-size BYTES] [--quick]
//               [--only GROUP] [--poll-us MICROSECONDS]
//   telvo_bench --port PORT --profile telvo|raw|httplib|lanes|multi [--path /small.bin]
//               [--requests N] [--batches B]
//
// GROUP is idle, throughput, cold, latency, large, registry, pressure,
// lanes, hol, take, decompress, fresh, parallel or completions. A host that does not spin sleeps
// --poll-us (default 1000) between two polls. --profile runs one contender
// alone, for perf or callgrind (lanes: 8 lanes; multi: raw libcurl's 8
// handles on one multi handle).
//
// The server must serve /small.bin (100 bytes), /medium.bin (16 KiB),
// /large.bin (BYTES, default 256 MiB), /huge.bin (--huge-size, default
// 1 GiB), /text.bin (BYTES of text, also sent gzip-encoded to a client that
// accepts it) and nginx's stub_status at /status on 127.0.0.1:PORT with
// keep-alive; the TLS ports the small file over HTTP/2 and over HTTP/1.1,
// with a certificate the trusted store holds; --hol-port the same files
// over plain HTTP from nginx's 4 worker processes. The large bodies run in child
// processes (this program again, with --child), the fresh-process figures
// in telvo_cold_host.
#include <curl/curl.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <thread>

#include "bench.h"
#include "groups.h"
#include "telvo/telvo.h"
#include "telvo/telvo_ext.h"

namespace bench {
namespace {

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + arg);
      return argv[++i];
    };
    if (arg == "--port") {
      options.port = std::atoi(value().c_str());
    } else if (arg == "--tls-port") {
      options.tls_port = std::atoi(value().c_str());
    } else if (arg == "--tls11-port") {
      options.tls11_port = std::atoi(value().c_str());
    } else if (arg == "--hol-port") {
      options.hol_port = std::atoi(value().c_str());
    } else if (arg == "--huge-size") {
      options.huge_size = std::strtoull(value().c_str(), nullptr, 10);
    } else if (arg == "--large-size") {
      options.large_size = std::strtoull(value().c_str(), nullptr, 10);
    } else if (arg == "--quick") {
      options.quick = true;
    } else if (arg == "--child") {
      options.child = value();
    } else if (arg == "--poll-us") {
      poll_pause = std::chrono::microseconds(std::atoi(value().c_str()));
    } else if (arg == "--only") {
      options.only = value();
      const std::string groups[] = {"idle",       "throughput", "cold",     "latency",    "large",
                                    "registry",   "pressure",   "lanes",    "hol",        "take",
                                    "decompress", "fresh",      "parallel", "completions"};
      if (std::find(std::begin(groups), std::end(groups), options.only) == std::end(groups))
        die("unknown group " + options.only +
            "; --only takes idle, throughput, cold, latency, large, registry, pressure, lanes, "
            "hol, take, decompress, fresh, parallel or completions");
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

// Runs batches of one contender only, so that a profiler sees its cost alone.
int profile_main(const Options& options) {
  if (telvo_init_service() != 1) die("telvo_init_service failed");
  curl_global_init(CURL_GLOBAL_ALL);
  const std::string url = "http://127.0.0.1:" + std::to_string(options.port) + options.path;
  const uint64_t size = options.path == "/small.bin"    ? kSmallSize
                        : options.path == "/medium.bin" ? kMediumSize
                                                        : options.large_size;
  std::vector<double> rates;
  {
    RawCurl raw;
    RawMulti multi(8);
    httplib::Client peer("127.0.0.1", options.port);
    peer.set_keep_alive(true);
    for (int batch = 0; batch < options.batches; ++batch) {
      double t = 0;
      if (options.profile == "telvo") {
        t = telvo_batch(url, options.requests, size);
      } else if (options.profile == "lanes") {
        t = telvo_lane_batch(url, options.requests, 8, size);
      } else if (options.profile == "multi") {
        t = raw_multi_batch(multi, url, options.requests, size);
      } else if (options.profile == "raw") {
        t = raw_batch(raw, url, options.requests, size);
      } else if (options.profile == "httplib") {
        t = httplib_batch(peer, options.path, options.requests, size);
      } else {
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

int run(int argc, char** argv) {
  const Options options = parse(argc, argv);
  if (options.child.rfind("body-", 0) == 0) return body_child_main(options);
  if (!options.child.empty()) return child_main(options);
  if (!options.profile.empty()) return profile_main(options);

  const int q = options.quick ? 3 : 1;
  if (telvo_init_service() != 1) die("telvo_init_service failed");
  curl_global_init(CURL_GLOBAL_ALL);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const unsigned cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                             ? static_cast<unsigned>(CPU_COUNT(&allowed))
                             : std::thread::hardware_concurrency();
  const int32_t version = telvo_get_version();
  std::printf("telvo_bench: %u cores, telvo %d.%d.%d, libcurl %s, server 127.0.0.1:%d\n", cores,
              version / 10000, version / 100 % 100, version % 100,
              curl_version_info(CURLVERSION_NOW)->version, options.port);
  std::fflush(stdout);
  const auto start = Clock::now();
  const auto wanted = [&options](const char* group) {
    return options.only.empty() || options.only == group;
  };
  {
    if (wanted("idle")) measure_idle();
    RawCurl raw;
    httplib::Client peer("127.0.0.1", options.port);
    peer.set_keep_alive(true);
    if (wanted("throughput")) {
      std::fprintf(stderr, "telvo_bench: throughput\n");
      measure_throughput(options, raw, peer, "/small.bin", kSmallSize, 1000, 31 / q);
      measure_throughput(options, raw, peer, "/small.bin", kSmallSize, 10000, 7 / q);
      measure_throughput(options, raw, peer, "/medium.bin", kMediumSize, 1000, 21 / q);
    }
    if (wanted("cold")) {
      std::fprintf(stderr, "telvo_bench: fresh processes\n");
      measure_cold(options, "/small.bin", kSmallSize, 10000, 9 / q);
      measure_cold(options, "/medium.bin", kMediumSize, 3000, 11 / q);
    }
    if (wanted("latency")) {
      std::fprintf(stderr, "telvo_bench: latency\n");
      measure_latency(options, raw, 15 / q, 400);
      measure_wake(9 / q, 500, summary.raw_median_us);
      measure_cpu_per_request(options, raw, 300 / q);
    }
    if (wanted("large")) {
      std::fprintf(stderr, "telvo_bench: large body\n");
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
    if (wanted("lanes")) {
      std::fprintf(stderr, "telvo_bench: lanes\n");
      measure_lanes(options, q);
    }
    if (wanted("hol")) {
      std::fprintf(stderr, "telvo_bench: a small GET beside downloads, against raw libcurl\n");
      measure_head_of_line_raw(options, q);
    }
    if (wanted("take")) {
      std::fprintf(stderr, "telvo_bench: bodies taken as they arrive\n");
      measure_take(options, std::max(1, 5 / q));
    }
    if (wanted("decompress")) {
      std::fprintf(stderr, "telvo_bench: decoded bodies\n");
      measure_decode(options, std::max(1, 5 / q));
    }
    if (wanted("parallel")) {
      std::fprintf(stderr, "telvo_bench: 16 lanes against curl --parallel\n");
      measure_parallel(options, std::max(1, 5 / q));
    }
    if (wanted("completions")) {
      std::fprintf(stderr, "telvo_bench: waiting and completions\n");
      measure_completions(options, q);
    }
    if (wanted("fresh")) {
      std::fprintf(stderr, "telvo_bench: the first bodies of fresh processes\n");
      measure_first(options, std::max(2, 9 / q));
      measure_cold(options, "/medium.bin", kMediumSize, 3000, std::max(2, 15 / q), true);
    }
  }
  print_table();
  // Only the figures of the groups that ran: a group left out by --only
  // has none, and its zeros would read as measurements.
  std::string line;
  auto add = [&line](const std::string& part) { line += part + "; "; };
  if (wanted("throughput"))
    add(fmt("throughput %.3fx raw libcurl at N=1000", summary.throughput_1k) +
        fmt(", %.3fx at N=10000", summary.throughput_10k) +
        fmt(" (%.2fx cpp-httplib)", summary.throughput_peer));
  if (wanted("cold"))
    add(fmt("fresh processes %.3fx (100 B)", summary.cold_small) +
        fmt(", %.3fx (16 KiB)", summary.cold_medium));
  if (wanted("latency"))
    add(fmt("latency %+.1f us median", summary.added_median_us) +
        fmt(", %+.1f us p99", summary.added_p99_us) +
        fmt(", %+.1f us over raw libcurl on a woken thread", summary.beyond_handoff_us) +
        fmt(" (which adds %+.1f us", summary.handoff_median_us) +
        fmt("; one wake %.1f us)", summary.wake_us));
  if (wanted("large"))
    add(fmt("%.0f MiB body", static_cast<double>(options.large_size) / (1 << 20)) +
        fmt(" %.3fx raw", summary.large_ratio) +
        fmt(" (%.3fx into a reused buffer)", summary.large_reuse_ratio) +
        fmt(", RSS growth %.0f MiB", summary.large_rss_mib));
  if (wanted("registry")) add(fmt("registry K=10..100000 worst %.2fx", summary.registry_worst));
  if (wanted("pressure"))
    add(fmt("4 pollers %.3fx", summary.pressure_ratio) +
        fmt(" (4 spinners cost raw %.3fx)", summary.control_ratio));
  if (wanted("lanes"))
    add(fmt("8 lanes %.3fx raw multi", summary.lanes_vs_multi) +
        fmt(", %.2fx one lane", summary.lanes_vs_one) +
        fmt(", small GET beside 7 downloads %.2fx idle", summary.head_of_line) +
        fmt(", idle wakes %.0f", summary.idle_wakes) + fmt(" (CPU %.1f us)", summary.idle_cpu_us) +
        fmt(", polls 16 busy %.2fx one", summary.polls_busy) +
        (summary.h2_connections >= 0 ? fmt(", HTTP/2 %.3fx raw multi", summary.h2_vs_multi) +
                                           fmt(" on %.0f connection(s)", summary.h2_connections)
                                     : ", no HTTP/2 server"));
  if (wanted("hol") && summary.hol_vs_raw > 0)
    add(fmt("small GET beside 7 downloads %.2fx raw libcurl beside its own (4 nginx workers)",
            summary.hol_vs_raw));
  if (wanted("take"))
    add(fmt("%.0f MiB taken", static_cast<double>(options.huge_size) / (1 << 20)) +
        fmt(" %.3fx raw", summary.take_ratio) + fmt(", RSS growth %.1f MiB", summary.take_rss_mib) +
        fmt("; every 10 ms %.0f MB/s", summary.paced_mb_s) +
        fmt(", RSS growth %.1f MiB", summary.paced_rss_mib));
  if (wanted("decompress"))
    add(fmt("decoded gzip %.3fx", summary.decode_ratio[0]) +
        fmt(" deflate %.3fx", summary.decode_ratio[1]) + fmt(" br %.3fx", summary.decode_ratio[2]) +
        fmt(" zstd %.3fx raw", summary.decode_ratio[3]) +
        fmt(", heap at most %.2f MiB", *std::max_element(std::begin(summary.decode_heap_mib),
                                                         std::end(summary.decode_heap_mib))));
  if (wanted("parallel") && summary.parallel_small > 0)
    add(fmt("16 lanes HTTP/2 %.3fx curl --parallel (100 B)", summary.parallel_small) +
        fmt(", %.3fx (", summary.parallel_large) +
        fmt("%.0f MiB bodies)", static_cast<double>(options.large_size) / (1 << 20)));
  if (wanted("parallel") && summary.parallel_mixed[0] > 0) {
    const char* const protocols[] = {"HTTP/1.1", "HTTP/1.1 TLS", "HTTP/2"};
    std::string part = "mixed with 2 large / mixed alone, curl --parallel's time over telvo's:";
    for (int p = 0; p < 3; ++p) {
      if (summary.parallel_mixed[p] > 0)
        part += std::string(" ") + protocols[p] + fmt(" %.3fx", summary.parallel_mixed_large[p]) +
                fmt(" / %.3fx", summary.parallel_mixed[p]);
    }
    add(part);
  }
  if (wanted("completions") && summary.idle_waiter_wakes >= 0)
    add(fmt("10,000 in flight through the completions %.3fx raw multi", summary.completions_rate) +
        fmt(" (CPU %.3fx)", summary.completions_cpu) +
        fmt(", 4 waiting threads %.3fx one", summary.waiting_threads) +
        fmt(", idle waiter wakes %.0f", summary.idle_waiter_wakes));
  if (wanted("fresh"))
    add(fmt("first %.0f MiB body of a fresh process",
            static_cast<double>(options.large_size) / (1 << 20)) +
        fmt(" %.3fx raw", summary.first_ratio) +
        fmt(", fresh 16 KiB bodies %.3fx", summary.fresh_medium));
  std::printf("\nsummary: %s%u cores, %.0f s\n", line.c_str(), cores,
              seconds(Clock::now() - start));
  std::fflush(stdout);
  curl_global_cleanup();
  telvo_shutdown();
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::run(argc, argv); }
