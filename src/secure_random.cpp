/*
 * Both functions draw through the one RAND_bytes call in fill(), so hex() needs no error path: it
 * returns only when its n bytes, held in a temporary buffer, were filled.
 */
#include "secure_random.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "text.h"

namespace parlowen::secure_random {

void fill(void* out, std::size_t n) {
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1) {
    std::fputs("secure random generator failed\n", stderr);
    std::abort();
  }
}

std::string hex(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  fill(bytes.data(), n);
  return text::hex(bytes.data(), n);
}

}  // namespace parlowen::secure_random
