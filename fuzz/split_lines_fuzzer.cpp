// libFuzzer target: the splitting of header text into lines, and what is
// built from lines: the response header text and the method rule.
//
// Invariants: no line holds a LF; the lines, each followed by LF, give the
// text back (with one LF added when the text does not end in one); the
// header text of a record holding those lines is exactly that; a method
// text reaches the request line only when it is a plain upper-case token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "request.h"
#include "transfer.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool plain_token(std::string_view text) {
  if (text.empty() || text[0] < 'A' || text[0] > 'Z') return false;
  for (char c : text)
    if ((c < 'A' || c > 'Z') && c != '-' && c != '_') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = telvo::split_lines(text);

  std::string joined;
  for (const std::string& line : lines) {
    check(line.find('\n') == std::string::npos);
    joined += line;
    joined += '\n';
  }
  if (text.empty()) {
    check(lines.empty());
  } else if (text.back() == '\n') {
    check(joined == text);
  } else {
    check(joined.size() == text.size() + 1 && joined.compare(0, text.size(), text) == 0);
  }

  telvo::Request record;
  record.response_headers = joined;
  check(record.header_text_size() == joined.size());
  std::string copied(joined.size() + 1, '#');
  record.copy_header_text(copied.data());
  check(copied.compare(0, joined.size(), joined) == 0 && copied.back() == '#');

  // The record built from the texts keeps them unchanged.
  const size_t cut = size / 2;
  auto built = telvo::build_request(text.substr(0, cut), text.substr(cut), text, text.substr(cut));
  check(built->method == text.substr(0, cut) && built->url == text.substr(cut));
  check(built->headers == lines && built->body == text.substr(cut));

  const telvo::MethodKind kind = telvo::classify_method(text);
  if (!plain_token(text)) check(kind == telvo::MethodKind::Default);
  if (text == "POST") check(kind == telvo::MethodKind::Post);
  if (text == "HEAD") check(kind == telvo::MethodKind::Head);
  if (plain_token(text) && text != "GET" && text != "POST" && text != "HEAD")
    check(kind == telvo::MethodKind::Custom);
  return 0;
}
