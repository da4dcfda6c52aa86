// The groups of measurements; each adds its rows and notes to the table.
#pragma once

#include "bench.h"

namespace bench {

// throughput.cpp: a warm process, every contender in this one.
void measure_throughput(const Options& options, RawCurl& raw, httplib::Client& peer,
                        const std::string& path, uint64_t size, int n, int rounds);
// cold.cpp: each contender a fresh process (cold_host) per round.
// `body_group`: the row of the body goals (its own name and goal).
void measure_cold(const Options& options, const std::string& path, uint64_t size, int n, int rounds,
                  bool body_group = false);
// The first large body of a fresh process (cold_host), as above.
void measure_first(const Options& options, int rounds);
// lanes.cpp: lanes against raw libcurl's multi interface; q divides the rounds.
void measure_lanes(const Options& options, int q);
// A small GET beside 7 downloads, telvo's lanes against raw libcurl, on the
// server of 4 worker processes (--hol-port).
void measure_head_of_line_raw(const Options& options, int q);
// bodies.cpp: child processes of this program (--child body-...).
void measure_take(const Options& options, int rounds);
void measure_decode(const Options& options, int rounds);
int body_child_main(const Options& options);
// latency.cpp: one request at a time; the cost of one wake; the idle worker.
void measure_latency(const Options& options, RawCurl& raw, int rounds, int per_round);
void measure_cpu_per_request(const Options& options, RawCurl& raw, int requests);
void measure_wake(int rounds, int per_round, double idle_us);
void measure_idle();
// large_body.cpp: child processes of this program (--child MODE).
void measure_large(const Options& options, int rounds);
int child_main(const Options& options);
// registry.cpp
void measure_registry(const Options& options, int rounds);
// pressure.cpp
void measure_pressure(const Options& options, RawCurl& raw, int rounds, int n);
// parallel.cpp: 16 lanes against the curl tool's --parallel, over HTTP/1.1,
// HTTP/1.1 over TLS and HTTP/2.
void measure_parallel(const Options& options, int rounds);

// completions.cpp: telvo_wait and the completions against raw multi.
void measure_completions(const Options& options, int q);

}  // namespace bench
