// Standard error during the stress run: the run's own failure reports, and
// the checker that replaces the C stream `stderr` so that every line the
// library writes there is checked.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace telvo_stress {

// Reported so far; the host threads stop at the first.
extern std::atomic<int> failures;

// Failures go straight to file descriptor 2, which the library's
// diagnostics no longer reach (see Diagnostics); only the first 50 print.
[[gnu::format(printf, 1, 2)]] void failure(const char* format, ...);

// Text fit for a report line: control characters escaped, long text cut.
std::string printable(std::string_view text, size_t limit = 120);

// The library's diagnostics. The C stream `stderr` (not the descriptor) is
// replaced by one that checks every line: only the five lines of the
// interface may appear, and the "does not fit" lines exactly as often as
// the calls made warrant.
class Diagnostics {
 public:
  // Before the service starts; the object must outlive every write.
  void install();

  // Lines seen of each kind, for the checks after the run.
  std::atomic<long> init{0}, shutdown{0}, perform_failed{0}, headers_too_small{0},
      data_too_small{0};

 private:
  void take(std::string_view bytes);
  static bool matches_rid_line(const std::string& text, const char* before, const char* after);
  void line(const std::string& text);

  // Guards the line being assembled and whether a blank line is due.
  std::mutex lock_;
  std::string partial_;
  bool blank_due_ = false;
};

extern Diagnostics diagnostics;

}  // namespace telvo_stress
