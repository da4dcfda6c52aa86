// Whether this build's allocator survives a fork made while another thread
// allocates. AddressSanitizer's takes its locks around a fork only from
// LLVM 18 on: before, a child forked meanwhile may hang in its first malloc,
// or in the leak check at its exit, whatever the library does.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer) && (!defined(__clang_major__) || __clang_major__ < 18)
#define TELVO_ALLOCATOR_NOT_FORK_SAFE 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(__clang__)
#define TELVO_ALLOCATOR_NOT_FORK_SAFE 1
#endif
