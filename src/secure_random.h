#pragma once

// Secure random bytes from OpenSSL's generator, for tokens and keys. Without them there is no
// safe token or key to go on with, so a failure to draw them ends the process at once.

#include <cstddef>
#include <string>

namespace parlowen::secure_random {

// Fills `out` with `n` secure random bytes.
void fill(void* out, std::size_t n);

// `n` secure random bytes as 2n lower-case hex digits.
std::string hex(std::size_t n);

}  // namespace parlowen::secure_random
