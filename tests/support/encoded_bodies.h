// Bodies encoded as servers send them with Content-Encoding, for the tests
// of decoded responses.
#pragma once

#include <cstddef>
#include <string>

namespace telvo_test {

// `bytes` encoded with `coding` ("gzip", "deflate", "br" or "zstd"); empty
// for a coding this build of the tests cannot make.
std::string encode(const std::string& coding, const std::string& bytes);

// A gzip stream of `mib` MiB of zero bytes: a few hundred bytes per MiB.
std::string gzip_of_zeros(size_t mib);

}  // namespace telvo_test
