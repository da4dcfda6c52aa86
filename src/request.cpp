#include "request.h"

#include <cstdlib>
#include <cstring>

namespace telvo {

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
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

Request::~Request() { std::free(data); }

uint64_t Request::header_text_size() const {
  uint64_t size = 0;
  for (const std::string& line : response_headers) size += line.size() + 1;
  return size;
}

void Request::copy_header_text(char* out) const {
  for (const std::string& line : response_headers) {
    std::memcpy(out, line.data(), line.size());
    out += line.size();
    *out++ = '\n';
  }
}

std::shared_ptr<Request> build_request(std::string_view method, std::string_view url,
                                       std::string_view header_text, std::string_view body) {
  auto request = std::make_shared<Request>();
  request->method = method;
  request->url = url;
  request->headers = split_lines(header_text);
  request->body = body;
  request->store_status(RequestStatus::Queued);
  return request;
}

}  // namespace telvo
