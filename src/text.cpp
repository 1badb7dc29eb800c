/*
 * Checks, repairs, trims and measures UTF-8 byte by byte, and leaves only lower case to ICU. One
 * private function judges the sequence at the start of a view; validation, repair and trimming
 * step through the text by the lengths it reports. Counting and prefix cutting look at the
 * continuation bits alone, so they rely on well-formed input. Nothing is kept between calls, and
 * trimming and prefixes return views into the caller's bytes, which must outlive them.
 */
#include "text.h"

#include <unicode/ustring.h>

namespace parlowen::text {

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is not one.
// On 0, `*bad` is the length of the maximal invalid subpart to replace (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t* bad) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads the first byte unchecked, so `s` must not be empty; the callers' loops ensure that.
  const unsigned char c = b(0);
  *bad = 1;
  if (c < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // Four leads narrow the range of the second byte: E0 and F0 would otherwise admit overlong
    // forms, ED the surrogates, and F4 values above U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (i >= s.size()) return 0;
    const unsigned char first_lo = i == 1 ? lo : 0x80;
    const unsigned char first_hi = i == 1 ? hi : 0xBF;
    // `*bad` stays at the bytes accepted so far. E2 82 41 fails at its third byte with `*bad` at
    // 2, so a repair replaces two bytes and keeps the "A"; ED A0 fails at its second byte with 1.
    if (b(i) < first_lo || b(i) > first_hi) return 0;
    *bad = i + 1;
  }
  return len;
}

// Decodes the code point of a well-formed sequence of `len` bytes.
char32_t decode(std::string_view s, std::size_t len) {
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      // The lead's payload bits go on top, six bits per continuation byte below: C3 A9 gives 3 <<
      // 6 | 0x29 = 0xE9.
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto len = utf8_sequence(s.substr(i), &bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t bad = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto len = utf8_sequence(text.substr(i), &bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t bad = 0;
  // Leading white space.
  while (!text.empty()) {
    const auto len = utf8_sequence(text, &bad);
    if (len == 0 || !is_white_space(decode(text, len))) break;
    text.remove_prefix(len);
  }
  // Trailing white space: step back to the start of the last sequence.
  while (!text.empty()) {
    // At most three steps back, since a sequence has at most four bytes. In a text ending in E3 80
    // 80 (U+3000) this lands on E3.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && is_continuation(text[start])) --start;
    const auto tail = text.substr(start);
    const auto len = utf8_sequence(tail, &bad);
    // A stray continuation byte at the end makes `len` differ from the tail's size, which stops
    // the trimming before decode() sees a malformed sequence.
    if (len != tail.size() || !is_white_space(decode(tail, len))) break;
    text.remove_suffix(len);
  }
  return text;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) {
    if (!is_continuation(c)) ++n;
  }
  return n;
}

std::string_view char_prefix(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_continuation(s[i])) continue;
    // Cuts only where the next character starts, so none is split: for C3 A9 61 and n = 1 the cut
    // is at index 2.
    if (seen == n) return s.substr(0, i);
    ++seen;
  }
  return s;
}

std::string to_lower_unicode(std::string_view s) {
  const std::string utf8 = utf8_lossy(s);
  UErrorCode err = U_ZERO_ERROR;
  int32_t n16 = 0;
  // With no buffer ICU only reports the length needed and sets the overflow error, which is
  // expected here. Each conversion below runs twice this way, with `err` reset in between because
  // ICU does nothing when it enters with a failure.
  u_strFromUTF8(nullptr, 0, &n16, utf8.data(), static_cast<int32_t>(utf8.size()), &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return utf8;
  std::u16string in(static_cast<std::size_t>(n16), u'\0');
  err = U_ZERO_ERROR;
  u_strFromUTF8(in.data(), n16, nullptr, utf8.data(), static_cast<int32_t>(utf8.size()), &err);
  if (U_FAILURE(err)) return utf8;

  // Lower-casing can lengthen the text ("İ" becomes two code units); ask for the size first.
  err = U_ZERO_ERROR;
  const int32_t n_lower = u_strToLower(nullptr, 0, in.data(), n16, "", &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return utf8;
  std::u16string lower(static_cast<std::size_t>(n_lower), u'\0');
  err = U_ZERO_ERROR;
  u_strToLower(lower.data(), n_lower, in.data(), n16, "", &err);
  if (U_FAILURE(err)) return utf8;

  err = U_ZERO_ERROR;
  int32_t n8 = 0;
  u_strToUTF8(nullptr, 0, &n8, lower.data(), n_lower, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return utf8;
  std::string out(static_cast<std::size_t>(n8), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), n8, nullptr, lower.data(), n_lower, &err);
  if (U_FAILURE(err)) return utf8;
  return out;
}

std::string hex(const void* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

}  // namespace parlowen::text
