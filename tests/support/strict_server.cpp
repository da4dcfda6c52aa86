/*
 * Serves connections one after another on a single thread, taking requests out of a byte buffer
 * that lives as long as the connection. For each request it finds the end of the head, parses it,
 * reads the body by its length or its chunks, logs the result and sends a reply; what is left in
 * the buffer begins the next request. The log is shared with the test's thread under `lock_`, and
 * an atomic flag stops the accept and read loops.
 */
#include "strict_server.h"

#include <chrono>
#include <cstring>
#include <string_view>

namespace telvo_test {
namespace {

using Clock = std::chrono::steady_clock;

// A connection that sends nothing for this long is closed.
constexpr auto kQuiet = std::chrono::seconds(3);
constexpr auto kSlice = std::chrono::milliseconds(100);  // how often it looks at the stop flag

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::strchr("!#$%&'*+-.^_`|~", c) == nullptr) return false;
  }
  return true;
}

bool is_number(std::string_view text, int base) {
  // At most 9 digits, so a decimal length stays below 1000000000. Signs and spaces, which
  // std::stoul would accept, fail the loop below.
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool hex = (lower(c) >= 'a' && lower(c) <= 'f');
    if (!digit && !(base == 16 && hex)) return false;
  }
  return true;
}

// The request line and header lines; false if any is malformed.
bool parse_head(std::string_view head, ReadRequest& request) {
  size_t end = head.find("\r\n");
  const std::string_view line = head.substr(0, end);
  // First and last space: "GET /a HTTP/1.1" gives 3 and 6, so the path is "/a". A single space
  // makes both equal and is refused; extra ones land in the path and are refused below.
  const size_t a = line.find(' '), b = line.rfind(' ');
  if (a == std::string_view::npos || a == b) return false;
  const std::string_view method = line.substr(0, a), path = line.substr(a + 1, b - a - 1),
                         version = line.substr(b + 1);
  if (!is_token(method) || path.empty() || path.find(' ') != std::string_view::npos ||
      (version != "HTTP/1.1" && version != "HTTP/1.0"))
    return false;
  request.method = method;
  request.path = path;
  // The head comes without its final CRLF pair, so the last field has no line end: `end` turns
  // npos there and the loop stops after storing it.
  while (end != std::string_view::npos) {
    head.remove_prefix(end + 2);
    end = head.find("\r\n");
    const std::string_view field = head.substr(0, end);
    const size_t colon = field.find(':');
    // A space is no token character, so "Name : x" and a folded line that starts with a space are
    // both refused.
    if (colon == std::string_view::npos || !is_token(field.substr(0, colon))) return false;
    request.headers.emplace_back(field.substr(0, colon), trim(field.substr(colon + 1)));
  }
  return true;
}

}  // namespace

std::vector<std::string> ReadRequest::values(const std::string& name) const {
  std::vector<std::string> found;
  for (const auto& [field, value] : headers)
    if (same_name(field, name)) found.push_back(value);
  return found;
}

std::string reply_to(const std::string& method, const std::string& path) {
  return "reply to " + method + " " + path;
}

StrictServer::StrictServer(bool answers_continue)
    : listener_(8, "strict server could not listen"), answers_continue_(answers_continue) {
  thread_ = std::thread([this] { serve(); });
}

StrictServer::~StrictServer() {
  stopping_ = true;
  thread_.join();
}

std::string StrictServer::url(const std::string& path) const { return listener_.url(path); }

std::vector<ReadRequest> StrictServer::received() const {
  std::lock_guard<std::mutex> hold(lock_);
  return log_;
}

void StrictServer::log(ReadRequest request) {
  std::lock_guard<std::mutex> hold(lock_);
  log_.push_back(std::move(request));
}

void StrictServer::serve() {
  int connections = 0;
  listener_.accept_until([this] { return stopping_.load(); }, kSlice,
                         [&](intptr_t s) {
                           serve_connection(s, ++connections);
                           close_socket(s);
                         });
}

bool StrictServer::read_more(intptr_t socket, std::string& buffer) {
  // The deadline is set anew for each read, so it limits silence and not the length of a whole
  // request.
  return receive_some(socket, buffer, 65536, Clock::now() + kQuiet, kSlice,
                      [this] { return stopping_.load(); });
}

void StrictServer::serve_connection(intptr_t socket, int connection) {
  std::string buffer;  // read, not yet taken by a request
  // What could not be read is logged with an empty method.
  auto unreadable = [&](std::string rest) {
    ReadRequest bad;
    bad.connection = connection;
    bad.body = std::move(rest);
    log(std::move(bad));
  };
  auto reject = [&](std::string rest) {
    // Logged before the 400 goes out, so a client that has the answer finds the entry in the log.
    unreadable(std::move(rest));
    send_all(socket, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  };
  // Fills the buffer to at least `size` bytes; false if the client stops first.
  auto fill = [&](size_t size) {
    while (buffer.size() < size)
      if (!read_more(socket, buffer)) return false;
    return true;
  };
  // The next CRLF-ended line, taken from the buffer.
  auto take_line = [&](std::string& line) {
    size_t end;
    while ((end = buffer.find("\r\n")) == std::string::npos)
      if (!read_more(socket, buffer)) return false;
    line = buffer.substr(0, end);
    buffer.erase(0, end + 2);
    return true;
  };

  for (;;) {
    size_t head_end, searched = 0;
    while ((head_end = buffer.find("\r\n\r\n", searched)) == std::string::npos) {
      // The next search starts 3 bytes before the old end, as the 4-byte mark may be split between
      // reads: after 100 bytes without it, the search resumes at 97.
      searched = buffer.size() < 3 ? 0 : buffer.size() - 3;
      if (!read_more(socket, buffer)) {
        // An empty buffer means the connection ended between requests, which is not logged.
        if (!buffer.empty()) unreadable(buffer);
        return;
      }
    }
    const std::string head = buffer.substr(0, head_end);
    buffer.erase(0, head_end + 4);
    ReadRequest request;
    request.connection = connection;
    if (!parse_head(head, request)) return reject(head);

    const std::vector<std::string> codings = request.values("Transfer-Encoding");
    const std::vector<std::string> lengths = request.values("Content-Length");
    const bool chunked = !codings.empty();
    size_t length = 0;
    if (chunked) {
      // With a Transfer-Encoding present, Content-Length is not looked at.
      if (codings.size() != 1 || !same_name(codings.front(), "chunked")) return reject(head);
    } else if (!lengths.empty()) {
      // Repeated lines pass only when they are the same text: "5" twice is 5, while "5" with "6"
      // or with "05" is refused.
      for (const std::string& l : lengths)
        if (l != lengths.front() || !is_number(l, 10)) return reject(head);
      length = std::stoul(lengths.front());
    }
    const std::vector<std::string> expect = request.values("Expect");
    // Sent before the body is read, because the client may be holding the body back for it.
    if (answers_continue_ && !expect.empty() && same_name(expect.front(), "100-continue"))
      send_all(socket, "HTTP/1.1 100 Continue\r\n\r\n");

    if (!chunked) {
      if (!fill(length)) return unreadable(head + "\r\n\r\n" + buffer);
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);
    } else {
      for (;;) {
        std::string line;
        if (!take_line(line)) return unreadable(head + "\r\n\r\n" + request.body + buffer);
        // A chunk extension is cut off: "1a;x=y" leaves "1a", a chunk of 26 bytes.
        const std::string_view size_text = trim(std::string_view(line).substr(0, line.find(';')));
        if (!is_number(size_text, 16)) return reject(line);
        const size_t size = std::stoul(std::string(size_text), nullptr, 16);
        if (size == 0) {
          // Trailer lines are read up to the empty line and dropped; left in the buffer they would
          // be taken for the next request.
          do {
            if (!take_line(line)) return unreadable(head);
          } while (!line.empty());
          break;
        }
        // The 2 extra bytes are the CRLF after the data: for "hello" 7 are awaited, 5 are kept and
        // 7 erased. A wrong size shows when those two are something else.
        if (!fill(size + 2)) return unreadable(head + "\r\n\r\n" + request.body + buffer);
        if (buffer.compare(size, 2, "\r\n") != 0) return reject(buffer);
        request.body.append(buffer, 0, size);
        buffer.erase(0, size + 2);
      }
    }

    const std::string body = reply_to(request.method, request.path);
    std::string status = "200 OK";
    // Exactly three digits after "/moved/": "/moved/301" matches, "/moved/30" gets the plain 200.
    // The Location line travels inside the status text.
    if (request.path.size() == 10 && request.path.compare(0, 7, "/moved/") == 0 &&
        is_number(std::string_view(request.path).substr(7), 10))
      status = request.path.substr(7) + " Moved\r\nLocation: /landing";
    std::string reply = "HTTP/1.1 " + status +
                        "\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nContent-Type: text/plain\r\n\r\n";
    // For HEAD the Content-Length still counts the body, but sending it would put stray bytes
    // ahead of the next response.
    if (request.method != "HEAD") reply += body;
    // The reply is complete before the request is moved away, and logging comes before sending, so
    // an answered request is already in received().
    log(std::move(request));
    send_all(socket, reply);
  }
}

}  // namespace telvo_test
