// 16 lanes against the curl command-line tool's own parallel transfers
// (`curl --parallel --parallel-max 16`) on the same URL list, one after the
// other in each round: over HTTP/2, small bodies in requests per second
// and 256 MiB bodies in MB/s; and a matrix of HTTP/1.1, HTTP/1.1 over TLS
// and HTTP/2 by two lists, small bodies of two sizes mixed with two
// 256 MiB bodies (MB/s) and the small bodies alone (requests per second).
// The tool is a fresh process per batch, which opens its connections and
// TLS sessions in the time measured; the library's lanes meet the
// connections they kept from the round before, as a long-running host's
// do. The tool writes the bodies to /dev/null, the host takes them as they
// come into one buffer that it reuses.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "groups.h"
#include "telvo/telvo.h"
#include "telvo/telvo_ext.h"

namespace bench {
namespace {

constexpr int kLanes = 16;

// One URL of a list and the length of its body.
struct Entry {
  std::string url;
  uint64_t size;
};

std::vector<Entry> same_url(const std::string& url, uint64_t size, int n) {
  return std::vector<Entry>(static_cast<size_t>(n), Entry{url, size});
}

// `n` GETs of the 100 B and the 16 KiB file, mixed in a fixed pseudo-random
// order (about half each, every lane given both), and `large` GETs of the
// large file spread over the list: the first, and then one after each
// n / large small ones.
std::vector<Entry> mixed_list(const std::string& base, int n, int large, uint64_t large_size) {
  std::minstd_rand pick(33);
  std::vector<Entry> list;
  for (int i = 0; i < n; ++i) {
    if (large > 0 && i % (n / large) == 0 && i / (n / large) < large)
      list.push_back({base + "/large.bin", large_size});
    if (pick() % 2 == 0)
      list.push_back({base + "/small.bin", kSmallSize});
    else
      list.push_back({base + "/medium.bin", kMediumSize});
  }
  return list;
}

uint64_t bytes_of(const std::vector<Entry>& list) {
  uint64_t total = 0;
  for (const Entry& entry : list) total += entry.size;
  return total;
}

// The tool's config file: one URL after another, each to /dev/null, with
// the request header line the library's requests carry.
std::string url_list(const std::vector<Entry>& list) {
  char pattern[] = "/tmp/telvo-bench-urls-XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) die("no temporary file for the URL list");
  close(fd);
  std::ofstream out(pattern);
  out << "header = \"" << kHeaderText << "\"\n";
  for (const Entry& entry : list) out << "url = \"" << entry.url << "\"\noutput = \"/dev/null\"\n";
  return pattern;
}

// `http2`: asks for HTTP/2 (over TLS, as the lanes' libcurl does by
// default); otherwise the tool's defaults, HTTP/1.1 in plain and what the
// server offers over TLS.
double curl_parallel_batch(const std::string& list, bool http2) {
  std::vector<const char*> argv{"curl",   "--silent",   "--show-error",   "--no-progress-meter",
                                "--fail", "--parallel", "--parallel-max", "16"};
  if (http2) argv.push_back("--http2");
  argv.insert(argv.end(), {"--config", list.c_str(), nullptr});
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execvp("curl", const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    die("curl --parallel failed (is the curl tool installed?)");
  return seconds(Clock::now() - start);
}

// The list's GETs over the lanes, the i-th in lane i % 16, each body taken
// as it arrives (the large ones are larger than what a host would keep
// whole); checks every length.
double telvo_taken_batch(const std::vector<Entry>& list) {
  static std::vector<char> buffer(1 << 20);
  const TakeFunction take = take_function();
  if (take == nullptr) die("the library has no telvo_take_response_data");
  std::vector<int32_t> rids;
  rids.reserve(list.size());
  std::vector<uint64_t> taken(list.size());
  const auto start = Clock::now();
  for (size_t i = 0; i < list.size(); ++i)
    rids.push_back(submit_ex(list[i].url, "lane=" + std::to_string(i % kLanes)));
  size_t left = rids.size();
  std::vector<bool> ended(rids.size());
  while (left > 0) {
    bool any = false;
    for (size_t i = 0; i < rids.size(); ++i) {
      if (ended[i]) continue;
      const bool done = telvo_get_request_status(rids[i]) != kPending;
      int64_t got = 0;
      while ((got = take(rids[i], buffer.data(), buffer.size())) > 0) {
        taken[i] += static_cast<uint64_t>(got);
        any = true;
      }
      if (done && got == 0) {
        if (telvo_get_https_response_code(rids[i]) != 200 || taken[i] != list[i].size)
          die("a taken body of the parallel batch is wrong");
        telvo_delete_request(rids[i]);
        ended[i] = true;
        --left;
      }
    }
    if (!any) std::this_thread::sleep_for(poll_pause);
  }
  return seconds(Clock::now() - start);
}

// The reference of the matrix: raw libcurl's multi interface with 16
// handles, one thread, on the same list, every body copied into one reused
// buffer as the host's takes copy it; checks every code and the bytes.
double raw_multi_list_batch(RawMulti& multi, const std::vector<Entry>& list) {
  static std::vector<char> buffer(1 << 20);
  std::vector<std::string> urls;
  for (const Entry& entry : list) urls.push_back(entry.url);
  const auto start = Clock::now();
  const std::vector<RawResult> results =
      multi.get(urls, kHeaderLines, RawSink{buffer.data(), buffer.size()});
  const auto done = Clock::now();
  uint64_t bytes = 0;
  for (const RawResult& result : results) {
    if (result.result != CURLE_OK || result.code != 200)
      die("a raw multi request of a list failed");
    bytes += result.data_size;
  }
  if (results.size() != list.size() || bytes != bytes_of(list))
    die("raw libcurl multi lost bytes of a list");
  return seconds(done - start);
}

// The matrix: each protocol by the two lists, the contenders in turns.
void measure_matrix(const Options& options, int rounds) {
  struct Protocol {
    const char* name;
    std::string base;  // empty: no server
    bool http2;
    double mixed_large = 0, mixed = 0;  // medians of the per-round ratios
  };
  Protocol protocols[] = {
      {"HTTP/1.1", "http://127.0.0.1:" + std::to_string(options.port), false},
      {"HTTP/1.1 over TLS",
       options.tls11_port == 0 ? "" : "https://127.0.0.1:" + std::to_string(options.tls11_port),
       false},
      {"HTTP/2",
       options.tls_port == 0 ? "" : "https://127.0.0.1:" + std::to_string(options.tls_port), true},
  };
  constexpr int kMixed = 300, kLarge = 2;
  const std::string large_mib =
      fmt("%.0f MiB", static_cast<double>(options.large_size) / (1 << 20));
  for (size_t p = 0; p < std::size(protocols); ++p) {
    Protocol& protocol = protocols[p];
    const std::string head = std::string("curl --parallel: 16 lanes, ") + protocol.name;
    if (protocol.base.empty()) {
      rows.push_back({head, "", "", "", "", "", "(skipped: no TLS server)", ""});
      continue;
    }
    const std::vector<Entry> lists[2] = {
        mixed_list(protocol.base, kMixed, kLarge, options.large_size),
        mixed_list(protocol.base, kMixed, 0, 0)};
    const std::string files[2] = {url_list(lists[0]), url_list(lists[1])};
    // The list with the large bodies in the rounds given, the small bodies
    // alone (a batch of a few tens of milliseconds) in three times as many.
    const int list_rounds[2] = {rounds, 3 * rounds};
    RawMulti multi(kLanes);
    std::vector<double> figure[2][3], ratio[2], multi_ratio[2], over_multi[2];
    for (int l = 0; l < 2; ++l) {
      const double per_batch = l == 0 ? static_cast<double>(bytes_of(lists[0])) / 1e6 : kMixed;
      for (int round = -1; round < list_rounds[l]; ++round) {
        double t[3] = {};
        for (int slot = 0; slot < 3; ++slot) {
          const int contender = (slot + round + 3) % 3;
          if (contender == 0)
            t[0] = telvo_taken_batch(lists[l]);
          else if (contender == 1)
            t[1] = curl_parallel_batch(files[l], protocol.http2);
          else
            t[2] = raw_multi_list_batch(multi, lists[l]);
        }
        if (round < 0) continue;  // a warm-up: files in the page cache, connections open
        for (int c = 0; c < 3; ++c) figure[l][c].push_back(per_batch / t[c]);
        ratio[l].push_back(t[1] / t[0]);
        multi_ratio[l].push_back(t[1] / t[2]);
        over_multi[l].push_back(t[2] / t[0]);
      }
      std::remove(files[l].c_str());
    }
    protocol.mixed_large = median(ratio[0]);
    protocol.mixed = median(ratio[1]);
    // The throughput goal holds over HTTP/1.1 in plain; over TLS the row
    // is reported.
    const bool plain = p == 0;
    rows.push_back({head + ", " + std::to_string(kMixed) + " mixed + " + std::to_string(kLarge) +
                        " x " + large_mib + " (MB/s)",
                    fmt("%.0f", median(figure[0][0])), fmt("%.0f", median(figure[0][1])), "",
                    fmt("%.3fx", protocol.mixed_large), "", plain ? ">= 0.95x" : "(reported)",
                    plain ? met(protocol.mixed_large >= 0.95) : ""});
    rows.push_back({std::string("reference: raw libcurl's multi, 16 handles, one thread, ") +
                        protocol.name + " (MB/s)",
                    "", fmt("%.0f", median(figure[0][2])), "", fmt("%.3fx", median(multi_ratio[0])),
                    "", "(its limit, copied)", ""});
    rows.push_back({head + ", " + std::to_string(kMixed) + " mixed 100 B / 16 KiB (req/s)",
                    fmt("%.0f", median(figure[1][0])), fmt("%.0f", median(figure[1][1])), "",
                    fmt("%.3fx", protocol.mixed), "", ">= 1.0x", met(protocol.mixed >= 1.0)});
    notes.push_back(head + fmt(": per-round ratio %.3fx", min_of(ratio[0])) +
                    fmt(" to %.3fx", max_of(ratio[0])) + " with the large bodies" +
                    fmt(", %.3fx", min_of(ratio[1])) + fmt(" to %.3fx", max_of(ratio[1])) +
                    " without" + fmt("; telvo over raw multi %.3fx", median(over_multi[0])) +
                    fmt(" with the large bodies, %.3fx without", median(over_multi[1])) +
                    fmt(" (raw multi %.0f req/s", median(figure[1][2])) +
                    fmt(", %.3fx the tool)", median(multi_ratio[1])));
    summary.parallel_mixed_large[p] = protocol.mixed_large;
    summary.parallel_mixed[p] = protocol.mixed;
  }
  notes.push_back(
      fmt("curl --parallel, mixed: %.0f GETs of the 100 B and the 16 KiB file in a fixed "
          "pseudo-random order",
          kMixed) +
      ", the 2 large ones first and after the 150th (the i-th URL in lane i % 16); the tool "
      "with its defaults over HTTP/1.1 and --http2 over HTTP/2; the reference is raw libcurl's "
      "multi interface driven by one thread with 16 handles, each performing the next URL of "
      "the list when its last ended, every body copied into one reused 1 MiB buffer, its "
      "ratio the tool's time over its own");
}

}  // namespace

void measure_parallel(const Options& options, int rounds) {
  if (!has_lanes()) {
    rows.push_back({"curl --parallel", "", "", "", "", "", "(skipped: no lanes)", ""});
    return;
  }
  if (options.tls_port == 0) {
    rows.push_back({"curl --parallel: HTTP/2", "", "", "", "", "", "(skipped: no TLS server)", ""});
    notes.push_back("curl --parallel skipped: --tls-port names no HTTP/2 server (see run.sh)");
  } else {
    const int small_n = 4000, large_n = kLanes;
    const std::string small = tls_url_of(options.tls_port, "/small.bin");
    const std::vector<Entry> large =
        same_url(tls_url_of(options.tls_port, "/large.bin"), options.large_size, large_n);
    const std::string small_list = url_list(same_url(small, kSmallSize, small_n));
    const std::string large_list = url_list(large);
    std::vector<double> rate[2], speed[2], small_ratio, large_ratio;
    const double large_mb = static_cast<double>(bytes_of(large)) / 1e6;
    for (int round = -1; round < rounds; ++round) {
      // The two in turns, the first one first in every other round.
      double t[4] = {};
      for (int slot = 0; slot < 2; ++slot) {
        if ((slot + round) % 2 == 0)
          t[0] = telvo_lane_batch(small, small_n, kLanes, kSmallSize);
        else
          t[1] = curl_parallel_batch(small_list, true);
      }
      for (int slot = 0; slot < 2; ++slot) {
        if ((slot + round) % 2 == 0)
          t[2] = telvo_taken_batch(large);
        else
          t[3] = curl_parallel_batch(large_list, true);
      }
      if (round < 0) continue;  // a warm-up: files in the page cache, connections open
      rate[0].push_back(small_n / t[0]);
      rate[1].push_back(small_n / t[1]);
      speed[0].push_back(large_mb / t[2]);
      speed[1].push_back(large_mb / t[3]);
      small_ratio.push_back(t[1] / t[0]);
      large_ratio.push_back(t[3] / t[2]);
    }
    std::remove(small_list.c_str());
    std::remove(large_list.c_str());
    summary.parallel_small = median(small_ratio);
    summary.parallel_large = median(large_ratio);
    rows.push_back({"curl --parallel: 16 lanes, HTTP/2, 100 B, N=4000 (req/s)",
                    fmt("%.0f", median(rate[0])), fmt("%.0f", median(rate[1])), "",
                    fmt("%.3fx", summary.parallel_small), "", ">= 1.0x",
                    met(summary.parallel_small >= 1.0)});
    rows.push_back({fmt("curl --parallel: 16 lanes, HTTP/2, 16 x %.0f MiB (MB/s)",
                        static_cast<double>(options.large_size) / (1 << 20)),
                    fmt("%.0f", median(speed[0])), fmt("%.0f", median(speed[1])), "",
                    fmt("%.3fx", summary.parallel_large), "", ">= 0.95x",
                    met(summary.parallel_large >= 0.95)});
  }
  measure_matrix(options, rounds);
  notes.push_back(
      "curl --parallel: the raw column is the curl tool (--parallel --parallel-max 16, bodies to "
      "/dev/null), a fresh process per batch; telvo's 16 lanes take every body as it arrives, but "
      "in the 100 B batch of N=4000, where the host polls each lane's last request and then "
      "deletes them all; ratios are medians of per-round ratios");
}

}  // namespace bench
