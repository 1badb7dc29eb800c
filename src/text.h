#pragma once

// UTF-8 text helpers: validation, lossy repair, trimming, character counts and lower case;
// bytes written as hex digits.

#include <cstddef>
#include <string>
#include <string_view>

namespace parlowen::text {

// Whether `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// `s` with each invalid UTF-8 sequence replaced by U+FFFD, one replacement per maximal
// invalid subpart (as the Unicode standard recommends).
std::string utf8_lossy(std::string_view s);

// `s` (valid UTF-8) without Unicode white space at either end.
std::string_view trim_unicode(std::string_view s);

// The number of characters (scalar values) in `s` (valid UTF-8).
std::size_t char_count(std::string_view s);

// The first `n` characters of `s` (valid UTF-8), or all of it when it has fewer.
std::string_view char_prefix(std::string_view s, std::size_t n);

// `s` in lower case by the root locale's rules (final sigma, U+0130 to "i" and a combining
// dot), whatever the process locale is. Invalid UTF-8 is replaced first, as by utf8_lossy.
std::string to_lower_unicode(std::string_view s);

// The `n` bytes at `data` as 2n lower-case hex digits.
std::string hex(const void* data, std::size_t n);

}  // namespace parlowen::text
