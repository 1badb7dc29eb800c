/*
 * Checks the text helpers on raw UTF-8: replacing invalid bytes, trimming, counting and cutting by
 * character, and lowercasing. Non-ASCII input is mostly spelled as byte escapes, so that the exact
 * bytes, valid or broken, can be read in the test.
 */
#include <gtest/gtest.h>
#include <unicode/uloc.h>

#include <string>
#include <vector>

#include "text.h"

namespace parlowen {
namespace {

using text::utf8_lossy;

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  };
  // U+FFFD, the replacement character, in UTF-8.
  const std::string R = "\xEF\xBF\xBD";
  // Some literals are split because a hex escape takes in the hex digits after it: "\xFFb" would
  // be one escape, not a byte and a letter. The text with a NUL needs its length of 6, or it would
  // end at "nul".
  for (const auto& c : std::vector<Case>{
           {"plain ascii", "plain ascii"},
           {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\x99", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\x99"},
           {"a\xFF"
            "b",
            "a" + R + "b"},
           {"\xC3", R},      // truncated at the end
           {"\xE2\x82", R},  // one maximal subpart, one replacement
           {"\xE2\x82x", R + "x"},
           {"\xC0\xAF", R + R},                  // overlong lead bytes are invalid alone
           {"\xED\xA0\x80", R + R + R},          // surrogates
           {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
           {"\x80\x80", R + R},                  // lone continuation bytes
           {"\xF0\x9F\x8E", R},
           {std::string("nul\0in", 6), std::string("nul\0in", 6)},
       }) {
    // Printed with escapes, since the input may not be valid UTF-8.
    EXPECT_EQ(utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
  }
}

TEST(SegmentText, InvalidUtf8IsReplacedNotRefused) {
  using text::utf8_lossy;
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\x99", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\x99"},
      {"split \xE2\x82", "split \xEF\xBF\xBD"},  // a character cut between two segments
      {"\x82\xAC tail", "\xEF\xBF\xBD\xEF\xBF\xBD tail"},
      {"over\xC0\xAFlong", "over\xEF\xBF\xBD\xEF\xBF\xBDlong"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x8E", "\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out) << in;
}

TEST(SegmentText, TrimsUnicodeWhiteSpace) {
  using text::trim_unicode;
  EXPECT_EQ(trim_unicode("  Hello world \n"), "Hello world");
  // A no-break space and an ideographic space lead, a narrow no-break space trails; the letters
  // between them keep their bytes.
  EXPECT_EQ(trim_unicode("\xC2\xA0\xE3\x80\x80Gr\xC3\xBC\xC3\x9F"
                         "e\xE2\x80\xAF"),
            "Gr\xC3\xBC\xC3\x9F"
            "e");
  EXPECT_EQ(trim_unicode(" \t\xE2\x80\xA8 "), "");
  EXPECT_EQ(trim_unicode("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(trim_unicode(""), "");
}

TEST(SegmentText, CountsAndCutsByCharacter) {
  // é (2 bytes), € (3), 🎙 (4)
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\x99";
  EXPECT_EQ(text::char_count(s), 4u);
  EXPECT_EQ(text::char_count(""), 0u);
  // Lengths are characters, not bytes: 3 gives 1 + 2 + 3 = 6 bytes. Asking for 9 of 4 characters
  // gives the whole text.
  const std::pair<std::size_t, std::string> prefixes[] = {
      {0, ""}, {1, "a"}, {2, "a\xC3\xA9"}, {3, "a\xC3\xA9\xE2\x82\xAC"}, {4, s}, {9, s},
  };
  for (const auto& [n, prefix] : prefixes) EXPECT_EQ(text::char_prefix(s, n), prefix) << n;
}

TEST(ToLowerUnicode, FollowsTheRootRulesWhateverTheDefaultLocale) {
  // Copied, so the name does not depend on ICU's storage while the default changes.
  const std::string previous = uloc_getDefault();
  UErrorCode err = U_ZERO_ERROR;
  uloc_setDefault("tr_TR", &err);
  ASSERT_TRUE(U_SUCCESS(err));
  // Turkish rules would give a dotless "ı".
  const auto lower = text::to_lower_unicode("IRMAK İnfo ΟΔΟΣ");
  // The default locale is process-wide, so it is put back before the check.
  uloc_setDefault(previous.c_str(), &err);
  // The dotted capital becomes i plus a combining dot, and the last sigma takes its word-final
  // form.
  EXPECT_EQ(lower, "irmak i\u0307nfo οδος");
}

}  // namespace
}  // namespace parlowen
