// The checks after the run (see stress_checks.h).
#include "stress_checks.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "stress_diagnostics.h"

namespace telvo_stress {

void check_rids(std::vector<int32_t> rids) {
  std::sort(rids.begin(), rids.end());
  if (std::adjacent_find(rids.begin(), rids.end()) != rids.end())
    failure("a rid was handed out twice");
  if (!rids.empty() && rids.front() <= 0) failure("rid %d handed out", rids.front());
}

void check_server_logs(const std::vector<Record>& records) {
  std::map<const TestServer*, std::map<std::string, const Record*>> by_server;
  for (const Record& r : records)
    if (r.server != nullptr) by_server[r.server][r.token] = &r;
  std::vector<std::pair<Clock::time_point, const Record*>> arrivals;
  for (const TestServer* server :
       {&servers->http, servers->https.get(), servers->https_wrong.get()}) {
    const auto& expected = by_server[server];
    std::map<std::string, int> seen;
    for (const telvo_test::Received& got : server->received()) {
      const std::string token = got.header("X-Stress");
      auto it = expected.find(token);
      if (it == expected.end()) {
        failure("a server got a request with token \"%s\" that no host sent to it",
                printable(token).c_str());
        continue;
      }
      const Record& r = *it->second;
      arrivals.emplace_back(got.arrived, &r);
      if (++seen[token] > 1) failure("rid %d reached its server more than once", r.rid);
      if (r.never) failure("rid %d reached its server though deleted while queued", r.rid);
      if (!r.wire_method.empty() && got.method != r.wire_method)
        failure("rid %d: the server got method %s, expected %s", r.rid, got.method.c_str(),
                r.wire_method.c_str());
      if (r.check_wire_body && got.body != r.wire_body)
        failure("rid %d: the server got body \"%s\", expected \"%s\"", r.rid,
                printable(got.body).c_str(), printable(r.wire_body).c_str());
      if (r.many_lines != 0 && got.headers.count("X-Many") != r.many_lines)
        failure("rid %d: the server got %zu X-Many lines, expected %zu", r.rid,
                got.headers.count("X-Many"), r.many_lines);
    }
    for (const auto& [token, r] : expected)
      if (r->arrives && seen[token] != 1)
        failure("rid %d finished but its server got it %d times", r->rid, seen[token]);
  }
  // A lane performs one request at a time, in rid order, whatever server
  // each goes to: a request its server answered reached it after
  // everything before it in its lane had been sent and before anything
  // after it, and the next one came no sooner than that server took to
  // answer it. Aborted ones may be read late, and so may one whose
  // deadline ended it before the server read it: the lane went on
  // meanwhile.
  std::sort(arrivals.begin(), arrivals.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  struct Lane {
    int32_t highest = 0;
    const Record* answered = nullptr;  // the last one that arrives, and when
    Clock::time_point at;
  };
  std::map<int, Lane> lanes;
  for (const auto& [at, r] : arrivals) {
    Lane& lane = lanes[r->lane];
    if (r->arrives && lane.highest > r->rid)
      failure("rid %d (%s) reached its server after rid %d of lane %d", r->rid, r->what.c_str(),
              lane.highest, r->lane);
    lane.highest = std::max(lane.highest, r->rid);
    const Record* before = lane.answered;
    if (before != nullptr && r->rid > before->rid &&
        at - lane.at < std::chrono::milliseconds(before->server_ms))
      failure(
          "rid %d (%s) reached its server %.1f ms after rid %d (%s) of lane %d, which took "
          "at least %d ms to answer",
          r->rid, r->what.c_str(), std::chrono::duration<double, std::milli>(at - lane.at).count(),
          before->rid, before->what.c_str(), r->lane, before->server_ms);
    if (r->arrives) {
      lane.answered = r;
      lane.at = at;
    }
  }
}

void check_diagnostic_lines(const Counts& total) {
  const long inits = 1 + total.handle_changes, shutdowns = 1 + total.handle_changes;
  if (diagnostics.init.load() != inits || diagnostics.shutdown.load() != shutdowns)
    failure("%ld INFO initializing and %ld shutting down lines for %ld and %ld calls",
            diagnostics.init.load(), diagnostics.shutdown.load(), inits, shutdowns);
  if (diagnostics.headers_too_small.load() != total.expected_headers_too_small)
    failure("%ld \"headers do not fit\" lines for %ld copies that did not fit",
            diagnostics.headers_too_small.load(), total.expected_headers_too_small);
  if (diagnostics.data_too_small.load() != total.expected_data_too_small)
    failure("%ld \"response data does not fit\" lines for %ld copies that did not fit",
            diagnostics.data_too_small.load(), total.expected_data_too_small);
}

}  // namespace telvo_stress
