// Throughput in a warm process: N GETs submitted at once, against raw
// libcurl and cpp-httplib in the same process.
#include <algorithm>

#include "bench.h"
#include "groups.h"
#include "telvo/telvo.h"

namespace bench {
using namespace std::chrono_literals;

void measure_throughput(const Options& options, bench::RawCurl& raw, httplib::Client& peer,
                        const std::string& path, uint64_t size, int n, int rounds) {
  const std::string url = "http://127.0.0.1:" + std::to_string(options.port) + path;
  std::vector<double> telvo_rate, raw_rate, peer_rate, vs_raw, vs_peer, telvo_delete, raw_free;
  for (int round = -1; round < rounds; ++round) {  // round -1 warms up
    double t_telvo = 0, t_raw = 0, t_peer = 0;
    for (int slot = 0; slot < 3; ++slot) {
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
    vs_raw.push_back(t_raw / t_telvo);
    vs_peer.push_back(t_peer / t_telvo);
  }
  const double ratio = median(vs_raw);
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
  if (size == kSmallSize && n == 1000) {
    summary.throughput_1k = ratio;
    summary.throughput_peer = median(vs_peer);
  }
  if (size == kSmallSize && n == 10000) summary.throughput_10k = ratio;
}

}  // namespace bench
