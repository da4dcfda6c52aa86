/*
 * Carries out the operations on a request record, from parsing the host's texts to handing out the
 * body. build_request turns the texts into a queued record and stamps the time of submission, from
 * which microseconds_since measures later. Span packs a length and its "fixed" flag into one word,
 * so readers and the worker agree without a lock. take copies body bytes out under two locks, and
 * the destructor gives the body block back.
 */
#include "request.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "spare_blocks.h"

namespace telvo {
namespace {

// What a take copies under body_lock at once: some 30 us of copying.
constexpr uint64_t kTakePiece = uint64_t{256} << 10;

}  // namespace

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  // "a\n\nb" gives "a", "" and "b", while "a\n" gives only "a": nothing is left after its LF and
  // the loop ends.
  while (!text.empty()) {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.emplace_back(text);
      break;
    }
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

MethodKind classify_method(std::string_view method) {
  // The empty test must come first, since method[0] of an empty view is not valid.
  if (method.empty() || method[0] < 'A' || method[0] > 'Z') return MethodKind::Default;
  for (char c : method) {
    if ((c < 'A' || c > 'Z') && c != '-' && c != '_') return MethodKind::Default;
  }
  if (method == "GET") return MethodKind::Default;
  if (method == "POST") return MethodKind::Post;
  if (method == "HEAD") return MethodKind::Head;
  return MethodKind::Custom;
}

bool sends_body(const Request& request) {
  const MethodKind kind = classify_method(request.method);
  // A Default method sends nothing even when a body was given; a PUT sends one of 1 byte or more.
  return kind == MethodKind::Post || (kind == MethodKind::Custom && !request.body.empty());
}

int64_t Span::read(int64_t now_us) const {
  int64_t state = state_.load(std::memory_order_relaxed);
  for (;;) {
    // A state of 10 is 5 us and still running, so a reader with 4 gets 5; 11 is 5 us fixed, and
    // the halving drops the flag.
    if ((state & 1) != 0 || now_us <= state / 2) return state / 2;
    // A failed exchange reloads state, so the test above runs again on the value another thread
    // stored.
    if (state_.compare_exchange_weak(state, now_us * 2, std::memory_order_relaxed)) return now_us;
  }
}

int64_t Span::fix(int64_t now_us) {
  int64_t state = state_.load(std::memory_order_relaxed);
  for (;;) {
    // If a reader was already told 9 and now_us is 7, the span is fixed at 9 and stored as 19.
    const int64_t length = std::max(now_us, state / 2);
    if (state_.compare_exchange_weak(state, length * 2 + 1, std::memory_order_relaxed))
      return length;
  }
}

int64_t Span::fixed() const {
  const int64_t state = state_.load(std::memory_order_relaxed);
  return (state & 1) != 0 ? state / 2 : -1;
}

Request::~Request() {
  if (spare_blocks != nullptr)
    spare_blocks->give(data, data_capacity);
  else
    std::free(data);
}

uint64_t Request::take(char* out, uint64_t size) {
  std::lock_guard<BriefLock> serial(take_lock);
  uint64_t total = 0;
  // A piece at a time: the worker, which needs body_lock to store the next
  // bytes of a running transfer, waits for one piece's copy at most, not
  // for a take of many MiB, and every lane with it.
  while (total < size) {
    std::lock_guard<BriefLock> lock(body_lock);
    // Read afresh for each piece: between two pieces the worker may move the kept bytes to the
    // front and set taken back to 0.
    const uint64_t from = taken.load(std::memory_order_relaxed);
    // With 300 KiB kept and a size of 600 KiB, the pieces are 256 and 44 KiB, then 0 if nothing
    // arrived meanwhile.
    const uint64_t count = std::min({size - total, data_size - from, kTakePiece});
    if (count == 0) break;
    std::memcpy(out + total, data + from, count);
    // Ordered against the worker's flag of a paused transfer (see
    // Transfer::pause_for_take).
    taken.store(from + count, std::memory_order_seq_cst);
    progress.bytes_taken.store(
        progress.bytes_taken.load(std::memory_order_relaxed) + static_cast<int64_t>(count),
        std::memory_order_relaxed);
    total += count;
  }
  return total;
}

void Request::copy_header_text(char* out) const {
  std::memcpy(out, response_headers.data(), response_headers.size());
}

std::shared_ptr<Request> build_request(std::string_view method, std::string_view url,
                                       std::string_view header_text, std::string_view body,
                                       const RequestOptions& options) {
  auto request = std::make_shared<Request>();
  request->method = method;
  request->url = url;
  request->headers = split_lines(header_text);
  request->body = body;
  request->options = options;
  request->submitted = std::chrono::steady_clock::now();
  // status_cell is still null here, so this sets only the record's own status.
  request->store_status(RequestStatus::Queued);
  return request;
}

int64_t microseconds_since(std::chrono::steady_clock::time_point since) {
  const auto elapsed = std::chrono::steady_clock::now() - since;
  return std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
}

}  // namespace telvo
