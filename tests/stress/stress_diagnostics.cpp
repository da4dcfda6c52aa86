// The run's failure reports and the checked `stderr` stream (see
// stress_diagnostics.h).
#include "stress_diagnostics.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace telvo_stress {

// Counts every call to failure(), including those past the 50th that print nothing.
std::atomic<int> failures{0};

namespace {
std::mutex report_lock;
}  // namespace

void failure(const char* format, ...) {
  // fetch_add returns the count before this call, so values 0 to 49 print and the 51st call, which
  // gets 50, is only counted.
  if (failures.fetch_add(1) >= 50) return;  // the first ones tell the story
  // A report takes three writes; the lock keeps those of two threads from mixing.
  std::lock_guard<std::mutex> hold(report_lock);
  va_list args;
  va_start(args, format);
  dprintf(STDERR_FILENO, "stress: FAILED: ");
  vdprintf(STDERR_FILENO, format, args);
  dprintf(STDERR_FILENO, "\n");
  va_end(args);
}

std::string printable(std::string_view text, size_t limit) {
  std::string out;
  for (char c : text.substr(0, limit)) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (static_cast<unsigned char>(c) < 32) {
      out += "\\x" + std::to_string(static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  // The limit counts input characters, before escaping; the size shown is that of the whole text.
  if (text.size() > limit) out += "...(" + std::to_string(text.size()) + " bytes)";
  return out;
}

void Diagnostics::install() {
  cookie_io_functions_t io{};
  io.write = [](void* self, const char* data, size_t size) -> ssize_t {
    static_cast<Diagnostics*>(self)->take(std::string_view(data, size));
    // Claims every byte as written, since stdio takes a smaller count as a write error.
    return static_cast<ssize_t>(size);
  };
  FILE* checked = fopencookie(this, "w", io);
  if (checked == nullptr) std::abort();
  // A new cookie stream would hold lines back until its buffer filled; line buffering passes them
  // on at each newline.
  setvbuf(checked, nullptr, _IOLBF, 1 << 16);
  stderr = checked;  // glibc's standard streams are assignable variables
}

// A write may carry part of a line or several: "ab" then "c\nd" yields the line "abc" and leaves
// "d" in partial_. The lock is held through line(), which may call failure(); that writes to the
// descriptor, so it doesn't come back here.
void Diagnostics::take(std::string_view bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  partial_.append(bytes);
  size_t end;
  while ((end = partial_.find('\n')) != std::string::npos) {
    line(partial_.substr(0, end));
    partial_.erase(0, end + 1);
  }
}

bool Diagnostics::matches_rid_line(const std::string& text, const char* before, const char* after) {
  const size_t b = std::strlen(before), a = std::strlen(after);
  // Longer than both parts together, so they can't overlap and at least one character is left for
  // the rid.
  if (text.size() <= b + a || text.compare(0, b, before) != 0 ||
      text.compare(text.size() - a, a, after) != 0)
    return false;
  const std::string rid = text.substr(b, text.size() - a - b);
  return rid.find_first_not_of("-0123456789") == std::string::npos;
}

void Diagnostics::line(const std::string& text) {
  // Cleared first, so a missing blank line is reported once, and the line found instead is still
  // classified below.
  if (blank_due_) {
    blank_due_ = false;
    if (!text.empty())
      failure("perform failure line not followed by a blank line");
    else
      return;
  }
  if (text == "telvo: INFO: initializing...") {
    ++init;
  } else if (text == "telvo: INFO: shutting down") {
    // The prefix is 42 characters long, so some error text must follow it.
    ++shutdown;
  } else if (text.rfind("telvo: ERROR: curl_easy_perform() failed: ", 0) == 0 && text.size() > 42) {
    ++perform_failed;
    blank_due_ = true;
  } else if (matches_rid_line(text, "telvo: ERROR: headers for request ",
                              " do not fit in the buffer provided")) {
    ++headers_too_small;
  } else if (matches_rid_line(text, "telvo: ERROR: response data for rid:",
                              " does not fit in provided buffer")) {
    ++data_too_small;
  } else {
    failure("unexpected line on standard error: \"%s\"", printable(text).c_str());
  }
}

Diagnostics diagnostics;

}  // namespace telvo_stress
