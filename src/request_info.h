// The answers of telvo_get_request_info and the copies of the extension,
// read from a record without waiting for its transfer.
#pragma once

#include <cstdint>

#include "request.h"
#include "service.h"

namespace telvo {

// The figure `key` (TELVO_INFO_*) of `request`, or -1. `service` answers
// how many requests are queued ahead.
int64_t request_info(const Request& request, int32_t key, Service& service);

// The error text of a failed request, empty for any other.
std::string_view failure_text(const Request& request);

}  // namespace telvo
