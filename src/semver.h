#pragma once

// Semantic versions: parsing, canonical text and precedence; the program's version is one.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "error.h"

namespace parlowen::semver {

// A semantic version (SemVer 2.0.0): MAJOR.MINOR.PATCH, an optional pre-release after "-"
// and optional build metadata after "+".
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated identifiers, empty when there is none
  std::string build;  // dot-separated identifiers, empty when there is none

  // The canonical text ("1.6.0-rc.1+b5").
  std::string text() const;

  // Equal in every field, build metadata included.
  bool operator==(const Version&) const = default;
};

// Reads exactly one version from the whole text (no blanks, no leading zeros in numbers,
// no empty identifier); the reason on failure.
Expected<Version> parse(std::string_view text);

// SemVer precedence: numbers, then a release above any of its pre-releases, pre-release
// identifiers one by one (numeric ones by value and below alphanumeric ones, a shorter
// list first when all before are equal). Build metadata plays no part.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace parlowen::semver
