// One host thread's calls and the checks of each answer (see stress_host.h).
#include "stress_host.h"

#include <curl/curl.h>
#include <telvo/telvo.h>
#include <telvo/telvo_ext.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <thread>

#include "stress_diagnostics.h"

namespace telvo_stress {
namespace {

// Buffers are filled with it, to show which bytes a copy wrote.
constexpr char kUntouched = '#';
constexpr size_t kMaxOutstanding = 6;  // per thread
// A buffer that holds every endpoint's header text, the many lines too.
constexpr uint64_t kHeaderProbe = 1 << 16;

}  // namespace

Host::Host(int index, uint64_t seed, Clock::time_point end)
    : index_(index), rng_(seed), end_(end) {}

void Host::run() {
  while (Clock::now() < end_ && failures.load() == 0) step();
  for (Tracked& t : mine_) finish(t);
  for (Tracked& t : mine_) drop(t);
  mine_.clear();
}

void Host::step() {
  const size_t roll = pick(rng_, 1000);
  if (roll < 220) {
    if (mine_.size() < kMaxOutstanding) submit(plan_request(rng_));
  } else if (roll < 470) {
    if (!mine_.empty()) poll(any());
  } else if (roll < 700) {
    if (!mine_.empty()) copy_out(any());
  } else if (roll < 790) {
    if (!mine_.empty()) delete_at_random();
  } else if (roll < 830) {
    delete_odd_rid();
  } else if (roll < 833) {
    stall_sequence();
  } else if (roll < 834) {
    handle_change_pair();
  } else if (roll < 840) {
    telvo_delete_https_response();
    ++counts.calls;
  } else if (roll < 900) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::microseconds(pick(rng_, 2000)));
  }
}

Tracked& Host::any() { return mine_[pick(rng_, mine_.size())]; }

Tracked& Host::submit(Plan plan) {
  Tracked t;
  t.token = std::to_string(index_) + "-" + std::to_string(sequence_++);
  t.plan = std::move(plan);
  const std::string headers =
      "X-Stress: " + t.token + (pick(rng_, 2) ? "\r\n" : "\n") + t.plan.headers;
  const int32_t before = highest_rid.load();
  t.submitted = Clock::now();
  const char* method = t.plan.null_method ? nullptr : t.plan.method.c_str();
  t.rid = t.plan.via_ex
              ? telvo_create_request_ex(method, t.plan.url.c_str(), headers.c_str(),
                                        t.plan.body.data(), t.plan.body.size(), t.plan.options)
              : telvo_create_request_https(method, t.plan.url.c_str(), headers.c_str(),
                                           t.plan.body.c_str());
  ++counts.submits;
  ++counts.calls;
  if (t.rid <= before) failure("rid %d handed out after rid %d had been returned", t.rid, before);
  if (!rids.empty() && t.rid <= rids.back())
    failure("rid %d after rid %d on the same thread", t.rid, rids.back());
  rids.push_back(t.rid);
  int32_t high = highest_rid.load();
  while (high < t.rid && !highest_rid.compare_exchange_weak(high, t.rid)) {
  }
  mine_.push_back(std::move(t));
  return mine_.back();
}

// The figures of the extension, polled while the transfer may run: each
// grows or stays, and the state agrees with the status read before it.
void Host::poll_info(Tracked& t, int32_t status) {
  const int64_t state = telvo_get_request_info(t.rid, TELVO_INFO_STATE);
  const int64_t received = telvo_get_request_info(t.rid, TELVO_INFO_BYTES_RECEIVED);
  const int64_t queued_us = telvo_get_request_info(t.rid, TELVO_INFO_QUEUED_US);
  const int64_t transfer_us = telvo_get_request_info(t.rid, TELVO_INFO_TRANSFER_US);
  const int64_t ahead = telvo_get_request_info(t.rid, TELVO_INFO_AHEAD);
  counts.calls += 5;
  ++counts.info_polls;
  const bool agrees = status == kFinished  ? state == TELVO_STATE_FINISHED
                      : status == kPending ? state >= TELVO_STATE_QUEUED
                                           : state == TELVO_STATE_FAILED;
  if (!agrees) failure("rid %d: state %lld after status %d", t.rid, (long long)state, status);
  if (state < t.state || received < t.received || queued_us < t.queued_us ||
      transfer_us < t.transfer_us)
    failure(
        "rid %d: a figure decreased: state %lld -> %lld, received %lld -> %lld, queued "
        "%lld -> %lld us, transfer %lld -> %lld us",
        t.rid, (long long)t.state, (long long)state, (long long)t.received, (long long)received,
        (long long)t.queued_us, (long long)queued_us, (long long)t.transfer_us,
        (long long)transfer_us);
  if (ahead < -1 || (state != TELVO_STATE_QUEUED && ahead != -1))
    failure("rid %d: %lld ahead in state %lld", t.rid, (long long)ahead, (long long)state);
  t.state = state, t.received = received, t.queued_us = queued_us, t.transfer_us = transfer_us;
}

// Polls once; verifies the results the first time a final status shows.
void Host::poll(Tracked& t) {
  const int32_t status = telvo_get_request_status(t.rid);
  ++counts.polls;
  ++counts.calls;
  if (pick(rng_, 2) == 0) poll_info(t, status);
  if (status != kFinished && status != kPending && status != kNotAvailable)
    failure("rid %d: status %d", t.rid, status);
  if (t.seen != kPending && status != t.seen)
    failure("rid %d (%s): status %d after %d", t.rid, t.plan.what.c_str(), status, t.seen);
  t.seen = status;
  if (status == kPending) {
    if (Clock::now() - t.submitted > kRequestLimit)
      failure("rid %d (%s) still pending after %lld s", t.rid, t.plan.what.c_str(),
              static_cast<long long>(kRequestLimit.count()));
    return;
  }
  if (!t.verified) verify(t);
}

void Host::verify(Tracked& t) {
  t.verified = true;
  const Expect& e = t.plan.expect;
  const int32_t code = telvo_get_https_response_code(t.rid);
  ++counts.calls;
  const std::string headers = read_headers(t.rid);
  // A body is never longer than its endpoint's (a casualty's is shorter).
  const std::string body = read_body(t.rid, e.body.size());
  t.headers = headers;
  t.body_length = body.size();
  const bool casualty =
      t.seen == kNotAvailable &&
      (code == CURLE_ABORTED_BY_CALLBACK || code == CURLE_BAD_FUNCTION_ARGUMENT) &&
      overlaps_handle_change(t.submitted, Clock::now());
  if (casualty) {
    t.casualty = true;
    ++counts.casualties;
    if (!headers.empty()) failure("rid %d: failed with header text", t.rid);
    return;
  }
  if (t.seen == kFinished)
    ++counts.finished;
  else
    ++counts.failed;
  if (t.seen != e.status || code != e.code) {
    failure("rid %d (%s): status %d code %d, expected status %d code %d", t.rid,
            t.plan.what.c_str(), t.seen, code, e.status, e.code);
    return;
  }
  if (body != e.body)
    failure("rid %d (%s): body \"%s\", expected \"%s\"", t.rid, t.plan.what.c_str(),
            printable(body).c_str(), printable(e.body).c_str());
  verify_extension(t, headers, body);
  if (e.status == kFinished) {
    const std::vector<std::string> texts = header_texts(e);
    if (std::find(texts.begin(), texts.end(), headers) == texts.end())
      failure("rid %d (%s): header text \"%s\", expected \"%s\"", t.rid, t.plan.what.c_str(),
              printable(headers, 400).c_str(), printable(texts[0], 400).c_str());
  } else if (!headers.empty()) {
    failure("rid %d (%s): failed request with header text \"%s\"", t.rid, t.plan.what.c_str(),
            printable(headers).c_str());
  }
}

// The sizes the info call reports are the ones the copies gave, the body
// reads the same in pieces, and only a failure has an error text.
void Host::verify_extension(const Tracked& t, const std::string& headers, const std::string& body) {
  const int64_t headers_size = telvo_get_request_info(t.rid, TELVO_INFO_HEADERS_SIZE);
  const int64_t body_size = telvo_get_request_info(t.rid, TELVO_INFO_BODY_SIZE);
  const int64_t received = telvo_get_request_info(t.rid, TELVO_INFO_BYTES_RECEIVED);
  const int64_t to_send = telvo_get_request_info(t.rid, TELVO_INFO_BYTES_TO_SEND);
  counts.calls += 4;
  if (headers_size != static_cast<int64_t>(headers.size()) ||
      body_size != static_cast<int64_t>(body.size()) || received != body_size)
    failure("rid %d (%s): sizes %lld %lld %lld for %zu header and %zu body bytes", t.rid,
            t.plan.what.c_str(), (long long)headers_size, (long long)body_size, (long long)received,
            headers.size(), body.size());
  if (t.plan.check_wire_body && to_send != static_cast<int64_t>(t.plan.wire_body.size()))
    failure("rid %d (%s): %lld bytes to send, expected %zu", t.rid, t.plan.what.c_str(),
            (long long)to_send, t.plan.wire_body.size());
  const size_t half = body.size() / 2;
  std::string pieces(body.size() + 8, kUntouched);
  const int64_t first = telvo_read_response_data(t.rid, 0, pieces.data(), half);
  const int64_t second =
      telvo_read_response_data(t.rid, half, pieces.data() + half, body.size() + 8 - half);
  counts.calls += 2;
  if (first != static_cast<int64_t>(half) || second != static_cast<int64_t>(body.size() - half) ||
      pieces.compare(0, body.size(), body) != 0 ||
      pieces.compare(body.size(), 8, std::string(8, kUntouched)) != 0)
    failure("rid %d (%s): the body read in pieces differs", t.rid, t.plan.what.c_str());
  char text[1024];
  const uint64_t text_length = telvo_get_error_text(t.rid, text, sizeof text);
  ++counts.calls;
  if ((text_length > 0) != (t.seen == kNotAvailable) ||
      (text_length > 0 && std::strlen(text) != text_length))
    failure("rid %d (%s): error text of %llu bytes in status %d", t.rid, t.plan.what.c_str(),
            static_cast<unsigned long long>(text_length), t.seen);
}

// Whole results through buffers of exactly the smallest size that fits.
std::string Host::read_headers(int32_t rid) {
  std::vector<char> probe(kHeaderProbe, kUntouched);
  const uint64_t n = telvo_get_https_response_headers(rid, probe.data(), probe.size());
  ++counts.calls;
  if (n == 0) return "";
  std::vector<char> exact(n + 1 + 8, kUntouched);
  const uint64_t again = telvo_get_https_response_headers(rid, exact.data(), n + 1);
  ++counts.calls;
  if (again != n || std::memcmp(exact.data(), probe.data(), n) != 0)
    failure("rid %d: header text changed between two reads", rid);
  if (std::count(exact.begin() + static_cast<long>(n), exact.end(), kUntouched) != 9)
    failure("rid %d: header copy wrote past its text", rid);
  return std::string(exact.data(), n);
}

std::string Host::read_body(int32_t rid, size_t at_most) {
  std::vector<char> probe(at_most + 1);
  const int64_t n = telvo_get_https_response_data(rid, nullptr, probe.data(), probe.size());
  ++counts.calls;
  if (n < 0) {
    failure("rid %d: body copy answered %lld for an existing request", rid,
            static_cast<long long>(n));
    return "";
  }
  if (n == 0) return "";
  const size_t size = static_cast<size_t>(n);
  std::vector<char> exact(size + 1 + 8, kUntouched);
  const int64_t again = telvo_get_https_response_data(rid, nullptr, exact.data(), size + 1);
  ++counts.calls;
  if (again != n || std::memcmp(exact.data(), probe.data(), size) != 0)
    failure("rid %d: body changed between two reads", rid);
  if (exact[size] != '\0') failure("rid %d: no NUL after the body", rid);
  if (std::count(exact.begin() + static_cast<long>(size) + 1, exact.end(), kUntouched) != 8)
    failure("rid %d: body copy wrote past its NUL", rid);
  return std::string(exact.data(), size);
}

// A copy with a buffer size at, around or far from the exact boundary.
uint64_t Host::buffer_size_for(uint64_t length) {
  switch (pick(rng_, 8)) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2:
      return length > 0 ? length - 1 : 0;
    case 3:
      return length;
    case 4:
      return length + 1;
    case 5:
      return length + 2;
    case 6:
      return pick(rng_, 64);
    default:
      return length + pick(rng_, 4096);
  }
}

void Host::copy_out(Tracked& t) {
  ++counts.copies;
  ++counts.calls;
  const bool headers = pick(rng_, 2) == 0;
  if (t.seen == kPending) {
    // It may finish during the call: only sizes whose outcome does not
    // depend on that (0 for the body: always too small, and large ones).
    const uint64_t large =
        (headers ? kHeaderProbe : t.plan.expect.body.size() + 1) + pick(rng_, 64);
    const uint64_t size = (!headers && pick(rng_, 2)) ? 0 : large;
    std::vector<char> buffer(size + 8, kUntouched);
    if (headers) {
      const uint64_t n = telvo_get_https_response_headers(t.rid, buffer.data(), size);
      if (n >= size && n != 0)
        failure("rid %d: header copy of %llu bytes", t.rid, static_cast<unsigned long long>(n));
    } else {
      const int64_t n = telvo_get_https_response_data(t.rid, nullptr, buffer.data(), size);
      if (size == 0) ++counts.expected_data_too_small;
      if (n < 0 || (n > 0 && static_cast<uint64_t>(n) >= size))
        failure("rid %d: body copy answered %lld", t.rid, static_cast<long long>(n));
    }
    return;
  }
  if (!t.verified) verify(t);
  if (headers) {
    const std::string& text = t.headers;
    const uint64_t length = text.size();
    const uint64_t size = buffer_size_for(length);
    std::vector<char> buffer(size + 8, kUntouched);
    const uint64_t n = telvo_get_https_response_headers(t.rid, buffer.data(), size);
    const bool fits = length != 0 && length < size;
    if (length != 0 && !fits) ++counts.expected_headers_too_small;
    if (n != (fits ? length : 0))
      failure("rid %d: header copy of %llu bytes with size %llu answered %llu", t.rid,
              static_cast<unsigned long long>(length), static_cast<unsigned long long>(size),
              static_cast<unsigned long long>(n));
    const size_t written = fits ? length : 0;
    if (std::memcmp(buffer.data(), text.data(), written) != 0 ||
        std::count(buffer.begin() + static_cast<long>(written), buffer.end(), kUntouched) !=
            static_cast<long>(size + 8 - written))
      failure("rid %d: header copy with size %llu wrote the wrong bytes", t.rid,
              static_cast<unsigned long long>(size));
  } else {
    const uint64_t length = t.body_length;
    const uint64_t size = buffer_size_for(length);
    std::vector<char> buffer(size + 8, kUntouched);
    const int64_t n = telvo_get_https_response_data(t.rid, nullptr, buffer.data(), size);
    const bool fits = length < size;
    if (!fits) ++counts.expected_data_too_small;
    if (n != static_cast<int64_t>(fits ? length : 0))
      failure("rid %d: body copy of %llu bytes with size %llu answered %lld", t.rid,
              static_cast<unsigned long long>(length), static_cast<unsigned long long>(size),
              static_cast<long long>(n));
    size_t written = 0;
    if (fits && length > 0) {
      written = length + 1;
      if (buffer[length] != '\0') failure("rid %d: no NUL after the body", t.rid);
    } else if (fits && buffer[0] == '\0') {
      written = 1;  // an empty body may get its NUL
    }
    if (std::count(buffer.begin() + static_cast<long>(written), buffer.end(), kUntouched) !=
        static_cast<long>(size + 8 - written))
      failure("rid %d: body copy with size %llu wrote past its place", t.rid,
              static_cast<unsigned long long>(size));
  }
}

void Host::delete_at_random() {
  const size_t i = pick(rng_, mine_.size());
  Tracked& t = mine_[i];
  if (t.seen == kPending && pick(rng_, 2)) poll(t);  // sometimes it has just finished
  // Most requests are left to finish, so that most results get checked.
  if (t.seen == kPending && pick(rng_, 4) != 0) return;
  if (t.seen != kPending && !t.verified) verify(t);
  drop(t);
  mine_.erase(mine_.begin() + static_cast<long>(i));
}

// Deletes and checks that the rid is gone for good.
void Host::drop(Tracked& t) {
  if (t.seen == kPending)
    ++counts.deleted_pending;
  else
    ++counts.deleted_finished;
  telvo_delete_request(t.rid);
  ++counts.deletes;
  ++counts.calls;
  expect_gone(t.rid);
  if (pick(rng_, 4) == 0) {  // deleting again does nothing
    telvo_delete_request(t.rid);
    expect_gone(t.rid);
  }
  const bool completed = t.verified && !t.casualty;
  records.push_back(Record{t.rid, t.plan.what, t.token, t.plan.server, t.plan.wire_method,
                           t.plan.wire_body, t.plan.check_wire_body, t.plan.many_lines,
                           completed && t.plan.arrives, false});
  deleted_.push_back(t.rid);
}

void Host::expect_gone(int32_t rid) {
  std::vector<char> buffer(16, kUntouched);
  const int32_t status = telvo_get_request_status(rid);
  const int32_t code = telvo_get_https_response_code(rid);
  const uint64_t headers = telvo_get_https_response_headers(rid, buffer.data(), 8);
  const int64_t data = telvo_get_https_response_data(rid, nullptr, buffer.data(), 8);
  const int64_t state = telvo_get_request_info(rid, TELVO_INFO_STATE);
  const int64_t read = telvo_read_response_data(rid, 0, buffer.data(), 8);
  counts.calls += 6;
  if (status != kNotAvailable || code != -3 || headers != 0 || data != -1 ||
      state != TELVO_STATE_NONE || read != -1 ||
      std::count(buffer.begin(), buffer.end(), kUntouched) != 16)
    failure("rid %d: after deletion status %d code %d headers %llu data %lld", rid, status, code,
            static_cast<unsigned long long>(headers), static_cast<long long>(data));
}

// rids never handed out in this run, and ones this thread deleted.
void Host::delete_odd_rid() {
  static const int32_t kNever[] = {0, -1, -2, INT32_MIN, INT32_MAX, INT32_MAX - 7};
  int32_t rid;
  if (!deleted_.empty() && pick(rng_, 2)) {
    rid = deleted_[pick(rng_, deleted_.size())];
  } else {
    rid = kNever[pick(rng_, std::size(kNever))];
  }
  telvo_delete_request(rid);
  ++counts.odd_deletes;
  ++counts.calls;
  expect_gone(rid);
}

// A stalled request holds the worker; a request behind it is deleted
// while certainly queued, and must never reach the server. The stall is
// then deleted at a random moment (queued or running), or released.
void Host::stall_sequence() {
  if (!stall_slot.begin()) return;
  ++counts.stalls;
  Plan stall;
  stall.what = "stall";
  stall.url = servers->http.url("/stall");
  stall.server = &servers->http;
  stall.wire_method = "GET";
  stall.expect = finished(503, "", "text/plain");
  stall.expect.header_lines = {"Content-Length:0"};
  const int32_t stall_rid = submit(stall).rid;
  Tracked queued = std::move(submit(plan_request(rng_)));
  mine_.pop_back();
  poll(queued);
  telvo_delete_request(queued.rid);
  ++counts.deletes;
  ++counts.calls;
  expect_gone(queued.rid);
  Tracked* held = find(stall_rid);
  poll(*held);
  // The stall comes first and has not ended, so `queued` never started.
  const bool never = held->seen == kPending && queued.plan.server != nullptr;
  if (held->seen == kPending) ++counts.never_performed;
  records.push_back(Record{queued.rid, queued.plan.what, queued.token, queued.plan.server, "", "",
                           false, 0, false, never});
  deleted_.push_back(queued.rid);

  const auto until = Clock::now() + std::chrono::milliseconds(pick(rng_, 300));
  while (Clock::now() < until && held->seen == kPending) {
    std::this_thread::sleep_for(2ms);
    poll(*held);
  }
  if (pick(rng_, 2)) {
    drop(*held);
    mine_.erase(mine_.begin() + (held - mine_.data()));
  } else {
    // Released, it answers 503; it may reach the server only later.
    const auto limit = held->submitted + kRequestLimit;
    while (held->seen == kPending && Clock::now() < limit) {
      servers->http.release_stalls();
      std::this_thread::sleep_for(10ms);
      poll(*held);
    }
  }
  stall_slot.end();
}

Tracked* Host::find(int32_t rid) {
  for (Tracked& t : mine_)
    if (t.rid == rid) return &t;
  return nullptr;
}

// The host breaks its rule: shutdown and init while requests are pending.
void Host::handle_change_pair() {
  if (!handle_change.begin()) return;
  ++counts.handle_changes;
  size_t slot;
  {
    std::lock_guard<std::mutex> w(windows_lock);
    windows.emplace_back(Clock::now(), Clock::time_point::max());
    slot = windows.size() - 1;
  }
  telvo_shutdown();
  std::this_thread::sleep_for(std::chrono::milliseconds(pick(rng_, 20)));
  const int32_t ok = telvo_init_service();
  counts.calls += 2;
  if (ok != 1) failure("telvo_init_service answered %d", ok);
  {
    std::lock_guard<std::mutex> w(windows_lock);
    windows[slot].second = Clock::now();
  }
  handle_change.end();
}

// Waits (bounded) for the request to end and verifies it.
void Host::finish(Tracked& t) {
  const auto limit = t.submitted + kRequestLimit;
  while (t.seen == kPending && Clock::now() < limit) {
    poll(t);
    if (t.seen == kPending) std::this_thread::sleep_for(1ms);
  }
  if (t.seen == kPending) {
    poll(t);
    if (t.seen == kPending) failure("rid %d (%s) never ended", t.rid, t.plan.what.c_str());
  }
}

}  // namespace telvo_stress
