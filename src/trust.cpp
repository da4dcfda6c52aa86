#include "trust.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform.h"

namespace telvo {
namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Base64 with line breaks and blanks anywhere; '=' only as padding at the end.
bool decode_base64(std::string_view text, std::vector<unsigned char>& out) {
  out.clear();
  uint32_t bits = 0;
  int count = 0;
  int padding = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const size_t value = kBase64.find(c);
    if (value == std::string_view::npos || padding > 0) return false;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    if (++count == 4) {
      out.push_back(static_cast<unsigned char>(bits >> 16));
      out.push_back(static_cast<unsigned char>(bits >> 8));
      out.push_back(static_cast<unsigned char>(bits));
      bits = 0;
      count = 0;
    }
  }
  if (count == 1 || padding > 2 || (count != 0 && count + padding != 4)) return false;
  if (count == 2) out.push_back(static_cast<unsigned char>(bits >> 4));
  if (count == 3) {
    out.push_back(static_cast<unsigned char>(bits >> 10));
    out.push_back(static_cast<unsigned char>(bits >> 2));
  }
  return true;
}

// One DER SEQUENCE that fills the bytes exactly, as every certificate is.
bool one_der_sequence(const std::vector<unsigned char>& der) {
  if (der.size() < 2 || der[0] != 0x30) return false;
  size_t length = der[1];
  size_t header = 2;
  if (length & 0x80) {
    const size_t octets = length & 0x7f;
    if (octets == 0 || octets > 4 || der.size() < 2 + octets) return false;
    length = 0;
    for (size_t i = 0; i < octets; ++i) length = (length << 8) | der[2 + i];
    header += octets;
  }
  return header + length == der.size();
}

void encode_pem(const std::vector<unsigned char>& der, std::string& pem) {
  pem += kBegin;
  pem += '\n';
  size_t on_line = 0;
  for (size_t i = 0; i < der.size(); i += 3) {
    const size_t left = der.size() - i;
    const uint32_t bits = (uint32_t{der[i]} << 16) | (left > 1 ? uint32_t{der[i + 1]} << 8 : 0) |
                          (left > 2 ? uint32_t{der[i + 2]} : 0);
    pem += kBase64[(bits >> 18) & 63];
    pem += kBase64[(bits >> 12) & 63];
    pem += left > 1 ? kBase64[(bits >> 6) & 63] : '=';
    pem += left > 2 ? kBase64[bits & 63] : '=';
    if ((on_line += 4) == 64) {
      pem += '\n';
      on_line = 0;
    }
  }
  if (on_line != 0) pem += '\n';
  pem += kEnd;
  pem += '\n';
}

// With OpenSSL, a CA text replaces libcurl's CA file but not its CA
// directory. Where that directory holds the system's certificates by hash,
// OpenSSL looks up the few a chain needs when it verifies one, and the
// text need not carry the system's file: parsing a file of some 150
// certificates on every new connection cost the worker 15 ms a handshake,
// with every lane waiting.
bool ca_directory_serves(CURL* probe) {
  const char* backend = curl_version_info(CURLVERSION_NOW)->ssl_version;
  if (backend == nullptr || std::strncmp(backend, "OpenSSL", 7) != 0) return false;
  const char* path = nullptr;
  return curl_easy_getinfo(probe, CURLINFO_CAPATH, &path) == CURLE_OK && path != nullptr &&
         holds_hashed_certificates(path);
}

// libcurl's default CA file, read whole; "" where there is none, or where
// its CA directory serves instead (ca_directory_serves).
std::string default_ca_file() {
  std::string text;
#if LIBCURL_VERSION_NUM >= 0x075400
  CURL* probe = curl_easy_init();
  if (probe == nullptr) return text;
  const char* path = nullptr;
  if (!ca_directory_serves(probe) && curl_easy_getinfo(probe, CURLINFO_CAINFO, &path) == CURLE_OK &&
      path != nullptr) {
    if (std::FILE* file = std::fopen(path, "rb")) {
      char piece[16384];
      size_t n = 0;
      while ((n = std::fread(piece, 1, sizeof piece, file)) > 0) text.append(piece, n);
      std::fclose(file);
    }
  }
  curl_easy_cleanup(probe);
#endif
  return text;
}

}  // namespace

size_t read_certificates(std::string_view text, std::string& pem, std::string& error) {
  pem.clear();
  size_t count = 0;
  size_t at = 0;
  std::vector<unsigned char> der;
  while ((at = text.find(kBegin, at)) != std::string_view::npos) {
    const size_t body = at + kBegin.size();
    const size_t end = text.find(kEnd, body);
    if (end == std::string_view::npos || !decode_base64(text.substr(body, end - body), der) ||
        !one_der_sequence(der)) {
      error = "certificate " + std::to_string(count + 1) + " of the text is broken";
      pem.clear();
      return 0;
    }
    encode_pem(der, pem);
    ++count;
    at = end + kEnd.size();
  }
  if (count == 0) error = "the text holds no PEM certificate";
  return count;
}

std::shared_ptr<const Trust> make_trust(std::string host_pem, size_t count) {
  auto trust = std::make_shared<Trust>();
  trust->pem = std::move(host_pem);
  trust->host_certificates = count;
  trust->pem += '\n';
  trust->pem += default_ca_file();
  std::vector<std::vector<unsigned char>> roots;
  system_root_certificates(roots);
  for (const std::vector<unsigned char>& der : roots) encode_pem(der, trust->pem);
  return trust;
}

void apply_trust(CURL* handle, const Trust* trust) {
  if (trust == nullptr) return;
  curl_blob blob{const_cast<char*>(trust->pem.data()), trust->pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO_BLOB, &blob);
}

}  // namespace telvo
