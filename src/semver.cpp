/*
 * Cuts a version text into its parts, checks each of them and ranks two versions. parse() takes
 * off the build part first, then the pre-release, and gives what is left to split() and number();
 * identifiers() checks the two optional parts. The first fault found ends the parse and comes back
 * as text. compare() splits the stored pre-release anew and relies on the form parse() has
 * checked, above all on numeric identifiers without leading zeros.
 */
#include "semver.h"

#include <charconv>
#include <vector>

namespace parlowen::semver {

namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// The checks run from the most basic on, so the message names the first rule broken: "" is empty,
// "1x" has an invalid character, "01" has a leading zero, while "0" alone passes.
Expected<std::uint64_t> number(std::string_view s, const char* what) {
  if (s.empty()) return std::unexpected(std::string("empty ") + what + " version number");
  if (!is_digits(s)) return std::unexpected(std::string("invalid character in ") + what + " version number");
  if (s.size() > 1 && s[0] == '0')
    return std::unexpected(std::string("invalid leading zero in ") + what + " version number");
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // With digits alone left by the checks above, only the range can fail here: 18446744073709551615
  // is read, one more is refused.
  if (ec != std::errc() || ptr != s.data() + s.size())
    return std::unexpected(std::string("value of ") + what + " version number exceeds u64::MAX");
  return v;
}

// Keeps empty pieces, so that callers can refuse them: "1..2" gives "1", "" and "2", and an empty
// text gives one empty piece. The views point into the caller's text.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

Expected<void> identifiers(std::string_view s, bool pre) {
  const char* what = pre ? "pre-release" : "build metadata";
  if (s.empty()) return std::unexpected(std::string("empty identifier segment in ") + what);
  for (const auto id : split(s)) {
    if (id.empty()) return std::unexpected(std::string("empty identifier segment in ") + what);
    for (const char c : id)
      if (!is_ident_char(c)) return std::unexpected(std::string("unexpected character in ") + what);
    // Only purely numeric pre-release identifiers are held to this: "rc.01" fails, "rc.0" and
    // "rc.01a" pass, and build metadata may hold "01".
    if (pre && id.size() > 1 && id[0] == '0' && is_digits(id))
      return std::unexpected("invalid leading zero in pre-release identifier");
  }
  return {};
}

}  // namespace

std::string Version::text() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

Expected<Version> parse(std::string_view text) {
  if (text.empty()) return std::unexpected("empty string, expected a semver version");
  std::string_view rest = text;
  std::string_view build_part;
  bool has_build = false;
  // The build part goes first because it may hold a "-" itself: "1.0.0+a-b" has no pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    build_part = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    has_build = true;
  }
  std::string_view pre_part;
  bool has_pre = false;
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre_part = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    has_pre = true;
  }
  const auto parts = split(rest);
  if (parts.size() != 3)
    return std::unexpected(parts.size() < 3 ? "unexpected end of input while parsing version number"
                                            : "unexpected character '.' after patch version number");
  Version v;
  auto major = number(parts[0], "major");
  if (!major) return std::unexpected(major.error());
  auto minor = number(parts[1], "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = number(parts[2], "patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  // The flag, not the length, decides: "1.0.0-" has an empty pre-release part and must fail in
  // identifiers() instead of passing as a release.
  if (has_pre) {
    if (auto r = identifiers(pre_part, true); !r) return std::unexpected(r.error());
    v.pre = std::string(pre_part);
  }
  if (has_build) {
    if (auto r = identifiers(build_part, false); !r) return std::unexpected(r.error());
    v.build = std::string(build_part);
  }
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();  // a release ranks above its pre-releases
  const auto x = split(a.pre);
  const auto y = split(b.pre);
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
    const bool xn = is_digits(x[i]);
    const bool yn = is_digits(y[i]);
    if (xn && yn) {
      // No leading zeros, so the longer one is the larger number.
      if (auto c = x[i].size() <=> y[i].size(); c != 0) return c;
      // At equal length, digits compare as text just as they do by value: "12" is below "15".
      if (auto c = x[i].compare(y[i]) <=> 0; c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x[i].compare(y[i]) <=> 0; c != 0) {
      return c;
    }
  }
  return x.size() <=> y.size();
}

}  // namespace parlowen::semver
