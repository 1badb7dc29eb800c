/*
 * Fixes which glob patterns compile, what the compiled ones match and how plain text is escaped
 * into a pattern. Patterns go through Pattern::compile, which gives no value for a malformed one,
 * and then through matches with a set of options. The same pattern and text can give opposite
 * results under different options, so the matching table names the options in each row.
 */
#include <gtest/gtest.h>

#include "glob.h"

namespace parlowen {
namespace {

TEST(Glob, Compile) {
  // An unclosed class, a stray closing bracket, three stars in a row and a double star that is not
  // a whole path component are all refused.
  for (const char* bad : {"[main", "[", "a]", "a/***", "a**/b", "a/**b", "[!"}) {
    EXPECT_FALSE(glob::Pattern::compile(bad).has_value()) << bad;
  }
  // A bracket is literal as the sole member of a class: [[] stands for an opening one and []] for
  // a closing one.
  for (const char* good : {"main", "*", "a/**", "**/b", "a/**/b", "[[]", "[]]", "[!a-z]x"}) {
    EXPECT_TRUE(glob::Pattern::compile(good).has_value()) << good;
  }
}

TEST(Glob, Matching) {
  const glob::Options plain{};
  const glob::Options path{
      .case_sensitive = true, .require_literal_separator = true, .require_literal_leading_dot = true};
  const glob::Options nocase{.case_sensitive = false};
  struct Case {
    const char* pattern;
    const char* text;
    // A reference to one of the option sets above, which therefore have to outlive the table.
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
  // Left unescaped, [1] would be a class and match a1; with only the brackets escaped, the star
  // would still match xyz.
  auto p = glob::Pattern::compile(glob::escape("/d/a[1]*"));
  EXPECT_FALSE(p->matches("/d/a1"));
  EXPECT_FALSE(p->matches("/d/a[1]xyz"));
}

}  // namespace
}  // namespace parlowen
