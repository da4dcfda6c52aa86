// The table every group adds its rows and notes to.
#include <algorithm>
#include <cstdio>

#include "bench.h"

namespace bench {

// Formats twice, first only to learn the length: "%.2fx" with 1.5 needs 5 characters, so 6 bytes
// are reserved for the NUL and the last one is dropped again. A formatting error counts as length
// 0 and gives an empty string.
std::string fmt(const char* format, double value) {
  const int length = std::snprintf(nullptr, 0, format, value);
  std::string text(static_cast<size_t>(std::max(length, 0)) + 1, '\0');
  std::snprintf(text.data(), text.size(), format, value);
  text.resize(text.size() - 1);
  return text;
}

const char* met(bool ok) { return ok ? "yes" : "NO"; }

std::vector<Row> rows;
std::vector<std::string> notes;
Summary summary;

void print_table() {
  std::printf("\n%-46s %13s %12s %12s %11s %10s  %-18s %s\n", "measurement", "telvo", "raw libcurl",
              "cpp-httplib", "vs raw", "vs httplib", "goal", "met");
  for (const Row& row : rows) {
    // The width is the only mark of a registry row. Its four cells of at least 10 characters
    // exceed 13, which an ordinary figure must not do.
    if (row.telvo.size() > 13) {  // the registry rows: one cell per K
      std::printf("%-46s %s   %11s %10s  %-18s %s\n", row.name.c_str(), row.telvo.c_str(),
                  row.vs_raw.c_str(), "", row.goal.c_str(), row.met.c_str());
      continue;
    }
    std::printf("%-46s %13s %12s %12s %11s %10s  %-18s %s\n", row.name.c_str(), row.telvo.c_str(),
                row.raw.c_str(), row.peer.c_str(), row.vs_raw.c_str(), row.vs_peer.c_str(),
                row.goal.c_str(), row.met.c_str());
  }
  for (const std::string& note : notes) std::printf("  note: %s\n", note.c_str());
}

}  // namespace bench
