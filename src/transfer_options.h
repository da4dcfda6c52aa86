// The per-request options of telvo_create_request_ex, as settings of the
// libcurl handle.
#pragma once

#include <curl/curl.h>

#include "request.h"

namespace telvo {

// Sets the deadlines, redirect rules and announced-size cap of `request` on
// `handle` (freshly reset). The cap on a body without Content-Length and the
// stall limit are the transfer's own (see transfer.cpp).
void apply_options(CURL* handle, const Request& request);

}  // namespace telvo
