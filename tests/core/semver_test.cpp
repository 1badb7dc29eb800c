/*
 * Checks how version texts are parsed, printed back and ordered. Texts that must parse go through
 * v(), which records a failure but still yields a default version, so the rest of the test runs;
 * malformed ones go to parse() directly.
 */
#include <gtest/gtest.h>

#include "semver.h"

namespace parlowen {
namespace {

semver::Version v(const char* text) {
  auto r = semver::parse(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error());
  return r.value_or(semver::Version{});
}

TEST(Semver, ParsesTheParts) {
  EXPECT_EQ(v("1.5.1"), (semver::Version{1, 5, 1, "", ""}));
  EXPECT_EQ(v("1.6.0-rc.1+build.5"), (semver::Version{1, 6, 0, "rc.1", "build.5"}));
  EXPECT_EQ(v("1.6.0-rc.1+build.5").text(), "1.6.0-rc.1+build.5");
  EXPECT_EQ(v("1.0.0+0017").build, "0017");  // build identifiers may have leading zeros
}

TEST(Semver, RefusesMalformedTexts) {
  // Numeric pre-release identifiers refuse leading zeros ("1.5.1-01"), unlike build identifiers.
  for (const char* bad : {"1.5", "01.5.1", "1.05.1", "1.5.1-", "1.5.1+", " 1.5.1", "1.5.1 ", "1.5.1.0", "", "1.5.x",
                          "1.5.1-01", "1.5.1-rc..1", "1.5.1+a+b", "1.5.1-r$"}) {
    EXPECT_FALSE(semver::parse(bad).has_value()) << '"' << bad << '"';
  }
}

TEST(Semver, Precedence) {
  // Each is lower than the next.
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                             "1.0.0-rc.1",  "1.0.0",         "1.5.0",
                             "1.5.1",       "1.5.2",         "1.6.0-rc.1",
                             "1.6.0",       "2.0.0",         "10.0.0"};
  // Stopping at i + 1 keeps the right-hand index in range: 15 texts make 14 pairs. Numeric
  // identifiers compare as numbers, so beta.2 comes before beta.11.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_EQ(semver::compare(v(ascending[i]), v(ascending[i + 1])), std::strong_ordering::less)
        << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(semver::compare(v(ascending[i + 1]), v(ascending[i])), std::strong_ordering::greater);
  }
  // Build metadata is left out of the ordering, whether it differs or is missing.
  EXPECT_EQ(semver::compare(v("1.5.1+a"), v("1.5.1+b")), std::strong_ordering::equal);
  EXPECT_EQ(semver::compare(v("1.5.1+a"), v("1.5.1")), std::strong_ordering::equal);
}

}  // namespace
}  // namespace parlowen
