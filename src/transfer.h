// Performing one request on the shared libcurl handle.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <string_view>

#include "request.h"
#include "spare_blocks.h"

namespace telvo {

// Why the service wants the running transfer to stop.
enum class Abort : int {
  None = 0,
  HandleChange = 1,  // init or shutdown waits for the handle: a reported failure
  Unload = 2,        // the library goes away: nobody will read the result
};

enum class MethodKind { Default, Post, Head, Custom };

// Only texts of A-Z, '-' and '_' starting with a letter reach the request
// line; everything else is libcurl's default GET.
MethodKind classify_method(std::string_view method);

// A handle stopped during a name lookup that has not ended, still in its
// multi handle: removing it waits for libcurl's lookup thread.
struct LeftInLookup {
  CURL* handle = nullptr;
  CURLM* multi = nullptr;
};

// Whether the request's body goes on the wire: GET and HEAD never send one,
// POST always does (an empty one too), other methods when it is not empty.
bool sends_body(const Request& request);

// Runs the transfer on `handle` (null: fails with code 43) and leaves the
// record Succeeded or Failed with every result stored. The caller marks it
// Running first (the worker does so as it takes it off the queue). The transfer runs on
// `multi` when there is one and then stops as soon as `abort` or the
// record's `cancelled` flag is set and curl_multi_wakeup(multi) is called;
// without one they are polled about once a second.
// A stop during a name lookup that removing the handle would wait for
// (libcurl's lookup thread cannot be left alone, see
// lookup_threads_may_outlive_transfers) leaves both handles to the result
// as they are and replaces them with fresh ones. The caller stores the
// fresh ones where the next wake-up finds them, then passes the result to
// finish_left_lookup. The body's first block may be one of `spares`.
[[nodiscard]] LeftInLookup perform(Request& request, CURL*& handle, CURLM*& multi,
                                   const std::atomic<Abort>& abort, SpareBlocks* spares = nullptr);

// Takes the handle out of its multi handle once the lookup has ended and
// cleans up both: on a detached thread where there can be one, else here,
// waiting, so never under a lock. Nothing else may use them any more. Does
// nothing for an empty one.
void finish_left_lookup(LeftInLookup left);

}  // namespace telvo
