/*
 * Hands printf-style arguments to vfprintf on stderr, then flushes; a failed write goes
 * unreported.
 */
#include "diagnostics.h"

#include <cstdarg>
#include <cstdio>

namespace telvo {

void diagnose(const char* format, ...) noexcept {
  std::va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
  std::fflush(stderr);
}

}  // namespace telvo
