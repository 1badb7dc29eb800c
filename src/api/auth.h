#pragma once

#include <string>

namespace parlowen::api::auth {

inline constexpr const char* kTokenPrefix = "prlw_";

// A new bearer token: the prefix and 64 lower-case hex digits of 32 secure random bytes.
std::string generate_token();

}  // namespace parlowen::api::auth
