// Throughput as an outside benchmark measures it: each contender in a fresh
// process (telvo_cold_host) for every round, the order alternating from
// round to round, so that nothing is warm but what the host warmed itself.
#include <cstdio>

#include "bench.h"
#include "groups.h"

namespace bench {
namespace {

struct ColdReport {
  double seconds = 0;
  double faults = 0;
  double voluntary = 0;    // context switches
  double involuntary = 0;  // preemptions
};

// The outside benchmark's host sleeps this long between two polls.
constexpr int kPollMicroseconds = 500;

ColdReport run_cold(const std::string& contender, const std::string& url, int n) {
  const std::string text = run_captured(
      TELVO_COLD_HOST_PATH,
      {"telvo_cold_host", contender, url, std::to_string(n), std::to_string(kPollMicroseconds)});
  ColdReport report;
  unsigned long long bytes = 0;
  if (std::sscanf(text.c_str(), "%lf %lf %lf %lf %llu", &report.seconds, &report.faults,
                  &report.voluntary, &report.involuntary, &bytes) != 5)
    die("telvo_cold_host " + contender + " wrote no figures: " + text);
  return report;
}

}  // namespace

void measure_cold(const Options& options, const std::string& path, uint64_t size, int n,
                  int rounds) {
  const std::string url = url_of(options, path);
  std::vector<double> telvo_rate, raw_rate, ratio;
  std::vector<double> telvo_faults, raw_faults, telvo_switches, raw_switches;
  for (int round = 0; round < rounds; ++round) {
    ColdReport telvo, raw;
    if (round % 2 == 0) {
      telvo = run_cold("telvo", url, n);
      raw = run_cold("raw", url, n);
    } else {
      raw = run_cold("raw", url, n);
      telvo = run_cold("telvo", url, n);
    }
    telvo_rate.push_back(n / telvo.seconds);
    raw_rate.push_back(n / raw.seconds);
    ratio.push_back(raw.seconds / telvo.seconds);
    telvo_faults.push_back(telvo.faults / n);
    raw_faults.push_back(raw.faults / n);
    telvo_switches.push_back(telvo.voluntary / n);
    raw_switches.push_back(raw.voluntary / n);
  }
  const double r = median(ratio);
  const std::string size_text = size == kSmallSize ? "100 B" : "16 KiB";
  const std::string name = "fresh processes " + size_text + ", N=" + std::to_string(n);
  rows.push_back({name + " (req/s)", fmt("%.0f", median(telvo_rate)), fmt("%.0f", median(raw_rate)),
                  "", fmt("%.3fx", r), "", ">= 0.97x raw", met(r >= 0.97)});
  notes.push_back(name + fmt(": per-round ratio %.3fx", min_of(ratio)) +
                  fmt(" to %.3fx; ", max_of(ratio)) +
                  fmt("per request %.2f minor faults ", median(telvo_faults)) +
                  fmt("(raw %.2f), ", median(raw_faults)) +
                  fmt("%.2f voluntary context switches ", median(telvo_switches)) +
                  fmt("(raw %.2f)", median(raw_switches)));
  if (size == kSmallSize)
    summary.cold_small = r;
  else
    summary.cold_medium = r;
}

}  // namespace bench
