#include "api/auth.h"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <cstdio>

namespace parlowen::api::auth {

std::string generate_token() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // No secure randomness means no safe token; there is nothing sensible to continue with.
    std::fputs("secure random generator failed\n", stderr);
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token = kTokenPrefix;
  token.reserve(token.size() + 64);
  for (unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0x0f]);
  }
  return token;
}

}  // namespace parlowen::api::auth
