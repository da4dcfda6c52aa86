// Private trust: CA certificates of the host's, trusted by later HTTPS
// requests in addition to the system's store.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace telvo {

// The CA certificates an HTTPS request trusts when the host added its own:
// the host's and the system's, as PEM text. libcurl takes such a text in
// place of the system's store on every TLS backend (OpenSSL leaves out its
// CA file, Schannel builds chains to the text's roots alone), so the text
// holds the system's store as well, unless OpenSSL finds it in libcurl's
// CA directory, which the text does not replace.
struct Trust {
  std::string pem;
  size_t host_certificates = 0;
};

// Reads PEM text: every "-----BEGIN CERTIFICATE-----" block, whose base64
// must decode to one DER structure of exactly its length. Other blocks
// (keys, say) and text between blocks are skipped, never kept. Returns the
// number of certificates, written to `pem` one block after another in
// canonical form, or 0 with `error` saying why (no certificate, or which
// block is broken). Throws std::bad_alloc only.
size_t read_certificates(std::string_view text, std::string& pem, std::string& error);

// The host's certificates (canonical PEM, from read_certificates) with the
// system's store: the CA file libcurl verifies with by default, read now,
// and the system's root store where the OS has one (Windows). Throws
// std::bad_alloc only.
std::shared_ptr<const Trust> make_trust(std::string host_pem, size_t count);

// Sets the trust on a freshly reset handle, for the origin and for an
// https:// proxy; null: the system's store alone, libcurl's default.
void apply_trust(CURL* handle, const Trust* trust);

}  // namespace telvo
