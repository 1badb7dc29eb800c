/*
 * Table-driven tests for two small helpers, the version parser with its ordering and the glob
 * compiler with its matcher. Both are used in two steps: a text is parsed or compiled, which can
 * fail, and only a successful result is compared or matched.
 */
#include <gtest/gtest.h>

#include "glob.h"
#include "semver.h"

namespace parlowen {
namespace {

semver::Version v(const char* text) {
  auto r = semver::parse(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error());
  // A text that doesn't parse fails the test above and yields a default Version, so the caller
  // never reads a value that isn't there.
  return r.value_or(semver::Version{});
}

TEST(Semver, ParsesTheParts) {
  EXPECT_EQ(v("1.5.1"), (semver::Version{1, 5, 1, "", ""}));
  EXPECT_EQ(v("1.6.0-rc.1+build.5"), (semver::Version{1, 6, 0, "rc.1", "build.5"}));
  EXPECT_EQ(v("1.6.0-rc.1+build.5").text(), "1.6.0-rc.1+build.5");
  EXPECT_EQ(v("1.0.0+0017").build, "0017");  // build identifiers may have leading zeros
}

TEST(Semver, RefusesMalformedTexts) {
  // Leading zeros are refused in the three numbers and in a numeric pre-release identifier
  // ("1.5.1-01"), unlike in build identifiers. Empty identifiers, surrounding spaces and a second
  // "+" are refused too.
  for (const char* bad : {"1.5", "01.5.1", "1.05.1", "1.5.1-", "1.5.1+", " 1.5.1", "1.5.1 ", "1.5.1.0", "", "1.5.x",
                          "1.5.1-01", "1.5.1-rc..1", "1.5.1+a+b", "1.5.1-r$"}) {
    EXPECT_FALSE(semver::parse(bad).has_value()) << '"' << bad << '"';
  }
}

TEST(Semver, Precedence) {
  // Each is lower than the next.
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.5.0", "1.5.1", "1.5.2", "1.6.0-rc.1",
                             "1.6.0", "2.0.0", "10.0.0"};
  // Neighbours are compared in both directions. The list covers numeric against textual order
  // (beta.2 before beta.11, 2.0.0 before 10.0.0), numbers before words (alpha.1 before alpha.beta)
  // and a pre-release before its release.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_EQ(semver::compare(v(ascending[i]), v(ascending[i + 1])), std::strong_ordering::less)
        << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(semver::compare(v(ascending[i + 1]), v(ascending[i])), std::strong_ordering::greater);
  }
  // Build metadata has no part in precedence: versions that differ only there compare equal.
  EXPECT_EQ(semver::compare(v("1.5.1+a"), v("1.5.1+b")), std::strong_ordering::equal);
  EXPECT_EQ(semver::compare(v("1.5.1+a"), v("1.5.1")), std::strong_ordering::equal);
}

TEST(Glob, Compile) {
  // Refused are brackets without a partner, three stars in a row, and "**" sharing a path
  // component with other characters.
  for (const char* bad : {"[main", "[", "a]", "a/***", "a**/b", "a/**b", "[!"}) {
    EXPECT_FALSE(glob::Pattern::compile(bad).has_value()) << bad;
  }
  // "[[]" and "[]]" are classes holding one bracket each, which is how a literal bracket is
  // written.
  for (const char* good : {"main", "*", "a/**", "**/b", "a/**/b", "[[]", "[]]", "[!a-z]x"}) {
    EXPECT_TRUE(glob::Pattern::compile(good).has_value()) << good;
  }
}

TEST(Glob, Matching) {
  const glob::Options plain{};
  const glob::Options path{.case_sensitive = true, .require_literal_separator = true, .require_literal_leading_dot = true};
  const glob::Options nocase{.case_sensitive = false};
  struct Case {
    const char* pattern;
    const char* text;
    // A reference to one of the three option sets above, which must therefore outlive the table.
    const glob::Options& options;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", plain, true},
      {"main", "Main", plain, false},
      {"main", "Main", nocase, true},
      {"main", "mainx", plain, false},
      {"https://*", "https://example.com/a?b=c#d", plain, true},
      {"https://*", "HTTPS://example.com", plain, false},
      {"mailto:*", "mailto:a@example.com", plain, true},
      {"a/*", "a/b/c", plain, true},
      {"a/*", "a/b/c", path, false},
      {"a/*", "a/b", path, true},
      {"a/**", "a/b/c/d.wav", path, true},
      {"a/**", "a/.b/c", path, false},
      {"a/**", "a/b/.c", path, false},
      {"a/**", "a/b.c/d", path, true},
      {"a/**/d", "a/d", path, true},
      {"a/**/d", "a/b/c/d", path, true},
      {"a/*.wav", "a/.x.wav", path, false},
      {"a/*.wav", "a/.x.wav", plain, true},
      {"a/?", "a/.", path, false},
      {"a/?", "a/x", path, true},
      {"[a-c]x", "bx", plain, true},
      {"[!a-c]x", "bx", plain, false},
      {"[!a-c]x", "dx", plain, true},
      {"[A-C]x", "bx", nocase, true},
      {"a[[]1[]][*][?]", "a[1]*?", plain, true},
      {"a[[]1[]][*][?]", "a[1]xy", plain, false},
      {"a[1]", "a1", plain, true},
      {"a[1]", "a[1]", plain, false},
  };
  for (const auto& tc : cases) {
    auto p = glob::Pattern::compile(tc.pattern);
    ASSERT_TRUE(p.has_value()) << tc.pattern;
    EXPECT_EQ(p->matches(tc.text, tc.options), tc.matches) << tc.pattern << " ~ " << tc.text;
  }
}

TEST(Glob, EscapedTextMatchesOnlyItself) {
  for (const char* text : {"/home/a[1]*/data", "/x/?y/z]", "plain/path"}) {
    auto p = glob::Pattern::compile(glob::escape(text));
    ASSERT_TRUE(p.has_value()) << text;
    EXPECT_TRUE(p->matches(text)) << text;
  }
  // Unescaped, this pattern would match "/d/a1", with [1] as a class and the star taking nothing.
  // Escaped, it must not.
  auto p = glob::Pattern::compile(glob::escape("/d/a[1]*"));
  EXPECT_FALSE(p->matches("/d/a1"));
  EXPECT_FALSE(p->matches("/d/a[1]xyz"));
}

}  // namespace
}  // namespace parlowen
