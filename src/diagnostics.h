// The library's only output: its INFO and ERROR lines on standard error.
#pragma once

namespace telvo {

// Writes one line (or the blank-line-ended block of a failed transfer) with
// one call and flushes it. Standard error is buffered where it goes to a
// pipe or a file under the Windows C runtime, and a host reading the stream
// must get each line when it happens, not at the next one or never.
#if defined(__GNUC__)
[[gnu::format(printf, 1, 2)]]
#endif
void diagnose(const char* format, ...) noexcept;

}  // namespace telvo
