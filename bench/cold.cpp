// Throughput as an outside benchmark measures it: each contender in a fresh
// process (telvo_cold_host) for every round, the order alternating from
// round to round, so that nothing is warm but what the host warmed itself.
#include <cstdio>
#include <thread>

#include "bench.h"
#include "groups.h"

namespace bench {
namespace {

// The first four figures of the line telvo_cold_host prints, in its order. They cover the whole
// process, but only from the first submit or request to the last delete or free.
struct ColdReport {
  double seconds = 0;
  double faults = 0;
  double voluntary = 0;    // context switches
  double involuntary = 0;  // preemptions
};

// The outside benchmark's host sleeps this long between two polls.
constexpr int kPollMicroseconds = 500;

// Runs one fresh process making n requests after its own warm-up. The poll pause is passed to both
// contenders, though only telvo's host polls.
ColdReport run_cold(const std::string& contender, const std::string& url, int n) {
  const std::string text = run_captured(
      TELVO_COLD_HOST_PATH,
      {"telvo_cold_host", contender, url, std::to_string(n), std::to_string(kPollMicroseconds)});
  ColdReport report;
  unsigned long long bytes = 0;
  // The host prints eleven figures and the scan stops after the fifth. The byte count is read only
  // to confirm the shape of the line; the host itself has already checked each answer.
  if (std::sscanf(text.c_str(), "%lf %lf %lf %lf %llu", &report.seconds, &report.faults,
                  &report.voluntary, &report.involuntary, &bytes) != 5)
    die("telvo_cold_host " + contender + " wrote no figures: " + text);
  return report;
}

// The first large body of a fresh process.
struct FirstReport {
  // For telvo, to_status and copy_out add up to `seconds`, as the copy-out starts where the final
  // status was seen. For raw, copy_out is 0 and to_status ends when the body is complete, before
  // it is freed.
  double seconds = 0, faults = 0, to_status = 0, copy_out = 0;
  double steps[4] = {};  // see telvo_cold_host
};

// Seconds between two processes of the group: as an outside benchmark's
// rounds are apart. A virtual machine may give memory freed for a few
// seconds back to its host (free page reporting), and the next first use
// of it is slow; that is the memory a fresh process meets.
constexpr auto kApart = std::chrono::seconds(3);

FirstReport run_first(const std::string& contender, const std::string& small,
                      const std::string& large) {
  // Before every process, the first included, so that each one starts after the same pause.
  std::this_thread::sleep_for(kApart);
  const std::string text = run_captured(
      TELVO_COLD_HOST_PATH,
      {"telvo_cold_host", contender + "-first", small, large, std::to_string(kPollMicroseconds)});
  FirstReport report;
  double voluntary = 0, involuntary = 0;
  unsigned long long bytes = 0;
  // Here all eleven figures are needed, in the host's order. The context switches and the byte
  // count are scanned only to reach the ones behind them.
  if (std::sscanf(text.c_str(), "%lf %lf %lf %lf %llu %lf %lf %lf %lf %lf %lf", &report.seconds,
                  &report.faults, &voluntary, &involuntary, &bytes, &report.to_status,
                  &report.copy_out, &report.steps[0], &report.steps[1], &report.steps[2],
                  &report.steps[3]) != 11)
    die("telvo_cold_host " + contender + "-first wrote no figures: " + text);
  return report;
}

// Both contenders' processes of a round, each round the other one first.
template <typename Report, typename Run>
void run_both(int round, Report& telvo, Report& raw, Run run) {
  // Works for both report types: `run` takes the contender's name and returns its report. Any
  // advantage of going second thus falls to each contender in turn.
  if (round % 2 == 0) {
    telvo = run("telvo");
    raw = run("raw");
  } else {
    raw = run("raw");
    telvo = run("telvo");
  }
}

}  // namespace

// Compares the first large body of a fresh process, and splits telvo's time into its steps so that
// a poor ratio can be traced to the transfer, the copy or the freeing of memory.
void measure_first(const Options& options, int rounds) {
  const std::string small = url_of(options, "/small.bin");
  const std::string large = url_of(options, "/large.bin");
  const double mb = static_cast<double>(options.large_size) / 1e6;
  std::vector<double> telvo_rate, raw_rate, ratio, telvo_faults, raw_faults, copy_share;
  std::vector<double> to_status_ratio, steps[4], raw_free;
  for (int round = 0; round < rounds; ++round) {
    FirstReport telvo, raw;
    run_both(round, telvo, raw, [&](const char* who) { return run_first(who, small, large); });
    telvo_rate.push_back(mb / telvo.seconds);
    raw_rate.push_back(mb / raw.seconds);
    ratio.push_back(raw.seconds / telvo.seconds);
    // Raw's whole time against telvo's time without the copy-out, so it is never below the ratio
    // above. With raw at 0.2 s and telvo at 0.25 s, 0.05 s of it copy-out, the two are 0.8 and
    // 1.0.
    to_status_ratio.push_back(raw.seconds / telvo.to_status);
    telvo_faults.push_back(telvo.faults);
    raw_faults.push_back(raw.faults);
    copy_share.push_back(telvo.copy_out / telvo.seconds);
    // The host reports seconds; the note shows milliseconds.
    for (int i = 0; i < 4; ++i) steps[i].push_back(telvo.steps[i] * 1e3);
    // raw-first fills only the first step, with the free of its body.
    raw_free.push_back(raw.steps[0] * 1e3);
  }
  summary.first_ratio = median(ratio);
  const std::string label = fmt("%.0f MiB", static_cast<double>(options.large_size) / (1 << 20));
  rows.push_back({"first body " + label + " of a fresh process (MB/s)",
                  fmt("%.0f", median(telvo_rate)), fmt("%.0f", median(raw_rate)), "",
                  fmt("%.3fx", summary.first_ratio), "", ">= 0.9x raw",
                  met(summary.first_ratio >= 0.9)});
  rows.push_back({"first body " + label + ", minor faults", fmt("%.0f", median(telvo_faults)),
                  fmt("%.0f", median(raw_faults)), "", "", "", "(reported)", ""});
  notes.push_back("first body " + label + ": a fresh process per contender and round, one " +
                  "warm-up request, then the GET; telvo's host copies the body into a fresh " +
                  "buffer sized from Content-Length, raw libcurl grows it with realloc; " +
                  fmt("per-round ratio %.3fx", min_of(ratio)) + fmt(" to %.3fx; ", max_of(ratio)) +
                  fmt("the copy-out was %.0f%% of telvo's time ", 100 * median(copy_share)) +
                  fmt("(the host's fresh zeroed buffer %.0f ms, ", median(steps[0])) +
                  fmt("the copy into it %.0f ms, ", median(steps[1])) +
                  fmt("the delete %.0f ms, ", median(steps[2])) +
                  fmt("the buffer's free %.0f ms; ", median(steps[3])) +
                  fmt("raw libcurl's free of its body %.0f ms); ", median(raw_free)) +
                  fmt("to the final status alone %.3fx raw", median(to_status_ratio)));
}

// Measures n small requests per fresh process. `body_group` changes no measurement: it selects the
// row's name, the goal and the field of the summary.
void measure_cold(const Options& options, const std::string& path, uint64_t size, int n, int rounds,
                  bool body_group) {
  const std::string url = url_of(options, path);
  std::vector<double> telvo_rate, raw_rate, ratio;
  std::vector<double> telvo_faults, raw_faults, telvo_switches, raw_switches;
  for (int round = 0; round < rounds; ++round) {
    ColdReport telvo, raw;
    run_both(round, telvo, raw, [&](const char* who) { return run_cold(who, url, n); });
    // Requests per second: 1000 requests in 0.05 s are 20000. `n` is an int, but the division is
    // done in double.
    telvo_rate.push_back(n / telvo.seconds);
    raw_rate.push_back(n / raw.seconds);
    ratio.push_back(raw.seconds / telvo.seconds);
    // Per request, so that runs with different n can be compared.
    telvo_faults.push_back(telvo.faults / n);
    raw_faults.push_back(raw.faults / n);
    telvo_switches.push_back(telvo.voluntary / n);
    raw_switches.push_back(raw.voluntary / n);
  }
  const double r = median(ratio);
  // Only two sizes are told apart, here and in the summary below: any size but kSmallSize is
  // labelled 16 KiB. A third size needs its own label and field.
  const std::string size_text = size == kSmallSize ? "100 B" : "16 KiB";
  const std::string name = (body_group ? "fresh process, bodies of " : "fresh processes ") +
                           size_text + ", N=" + std::to_string(n);
  const double goal = body_group ? 0.95 : 0.97;
  // The goal is tested on the unrounded median, so a ratio of 0.9496 prints as 0.950x and still
  // misses a goal of 0.95.
  rows.push_back({name + " (req/s)", fmt("%.0f", median(telvo_rate)), fmt("%.0f", median(raw_rate)),
                  "", fmt("%.3fx", r), "", fmt(">= %.2fx raw", goal), met(r >= goal)});
  notes.push_back(name + fmt(": per-round ratio %.3fx", min_of(ratio)) +
                  fmt(" to %.3fx; ", max_of(ratio)) +
                  fmt("per request %.2f minor faults ", median(telvo_faults)) +
                  fmt("(raw %.2f), ", median(raw_faults)) +
                  fmt("%.2f voluntary context switches ", median(telvo_switches)) +
                  fmt("(raw %.2f)", median(raw_switches)));
  // Tested first, because the body group has its own field whatever the size. A later call of the
  // same kind overwrites the earlier figure.
  if (body_group)
    summary.fresh_medium = r;
  else if (size == kSmallSize)
    summary.cold_small = r;
  else
    summary.cold_medium = r;
}

}  // namespace bench
