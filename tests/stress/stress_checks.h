// The checks after the run, over what all host threads handed over: the
// rids, what the servers received, and the library's lines on standard
// error.
#pragma once

#include <cstdint>
#include <vector>

#include "stress_shared.h"

namespace telvo_stress {

// No rid handed out twice, and none below 1.
void check_rids(std::vector<int32_t> rids);

// Each request reached its server at most once, as it was sent, in rid
// order within its lane and one at a time there; one deleted while queued
// never did, one completed exactly once.
void check_server_logs(const std::vector<Record>& records);

// The INFO lines match the service starts and stops, and the "does not
// fit" lines the copies that did not fit. After the last telvo_shutdown.
void check_diagnostic_lines(const Counts& total);

}  // namespace telvo_stress
