#pragma once

#include <openssl/evp.h>

#include <string>

namespace parlowen::test {

// The policy's hash source of `bytes`: "'sha256-" + base64 of the SHA-256 digest + "'".
inline std::string sha256_source(const std::string& bytes) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  unsigned char b64[64];
  const int len = EVP_EncodeBlock(b64, d, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(len)) + "'";
}

}  // namespace parlowen::test
