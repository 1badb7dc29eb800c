/*
 * These tests cover the parser that turns shortcut text such as "Ctrl+Shift+R" into three modifier
 * flags and the keysym name of one main key. Tables give the exact result for accepted texts and
 * the exact message for refused ones. The last test reads shortcut forms from a file and checks
 * that the parser takes each of them.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "accelerator.h"

namespace parlowen::accelerator {
namespace {

TEST(Accelerator, ParsesModifiersAndKeysIntoKeysymNames) {
  struct Case {
    const char* text;
    // In the rows below the values are control, shift, alt and the key's name, in that order.
    Accelerator expected;
  };
  // Every spelling of Cmd and Ctrl sets the same control flag, and Option counts as Alt. Letters
  // come out in lower case even with Shift, so "CmdOrCtrl+Shift+R" gives "r". The keypad digits
  // take the names those keys have without Num Lock: num0 is KP_Insert and num7 is KP_Home.
  const std::vector<Case> cases = {
      {"CmdOrCtrl+Shift+R", {true, true, false, "r"}},
      {"CommandOrControl+a", {true, false, false, "a"}},
      {"Cmd+Alt+5", {true, false, true, "5"}},
      {"command+option+F1", {true, false, true, "F1"}},
      {"Control+F24", {true, false, false, "F24"}},
      {"Ctrl+num0", {true, false, false, "KP_Insert"}},
      {"Alt+num7", {false, false, true, "KP_Home"}},
      {"Shift+num9", {false, true, false, "KP_Prior"}},
      {"Alt+Space", {false, false, true, "space"}},
      {"Alt+Enter", {false, false, true, "Return"}},
      {"Alt+Backspace", {false, false, true, "BackSpace"}},
      {"Alt+PageUp", {false, false, true, "Page_Up"}},
      {"Alt+PageDown", {false, false, true, "Page_Down"}},
      {"Ctrl+-", {true, false, false, "minus"}},
      {"Ctrl+=", {true, false, false, "equal"}},
      {"Ctrl+[", {true, false, false, "bracketleft"}},
      {"Ctrl+]", {true, false, false, "bracketright"}},
      {"Ctrl+\\", {true, false, false, "backslash"}},
      {"Ctrl+;", {true, false, false, "semicolon"}},
      {"Ctrl+'", {true, false, false, "apostrophe"}},
      {"Ctrl+,", {true, false, false, "comma"}},
      {"Ctrl+.", {true, false, false, "period"}},
      {"Ctrl+/", {true, false, false, "slash"}},
      {"Ctrl+`", {true, false, false, "grave"}},
      {"Escape", {false, false, false, "Escape"}},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.text);
    // Stops before the result is dereferenced below, which needs a successful parse.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(Accelerator, RefusesWhatNamesNoSingleKey) {
  // Function keys end at F24 and take no leading zero, and keypad keys have one digit. The main
  // key must come last, so a modifier after it is refused like a second key. "+" only separates,
  // so "Ctrl++" holds an empty token. An unknown key is quoted alone, while the other messages
  // quote the whole text.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"Ctrl+Shift+Foo", "Couldn't recognize \"Foo\" as a valid key for hotkey"},
      {"Ctrl+F25", "Couldn't recognize \"F25\" as a valid key for hotkey"},
      {"Ctrl+F01", "Couldn't recognize \"F01\" as a valid key for hotkey"},
      {"Ctrl+num10", "Couldn't recognize \"num10\" as a valid key for hotkey"},
      {"Ctrl+Shift", "No main key in hotkey: \"Ctrl+Shift\""},
      {"Ctrl+A+B", "Found a key after the main key in hotkey: \"Ctrl+A+B\""},
      {"A+Ctrl", "Found a key after the main key in hotkey: \"A+Ctrl\""},
      {"Ctrl++", "Unexpected empty token while parsing hotkey: \"Ctrl++\""},
      {"", "Unexpected empty token while parsing hotkey: \"\""},
  };
  for (const auto& [text, reason] : cases) {
    auto parsed = parse(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), reason);
  }
}

// The page's shortcut recorder writes nothing the parser refuses.
TEST(Accelerator, ParsesEveryFormTheSettingsPageWrites) {
  std::ifstream in(PARLOWEN_PAGE_ACCELERATORS);
  ASSERT_TRUE(in) << PARLOWEN_PAGE_ACCELERATORS;
  // Counts the lines that were checked, because an empty file would otherwise pass without testing
  // anything.
  int forms = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    ++forms;
    auto parsed = parse(line);
    ASSERT_TRUE(parsed) << line << ": " << parsed.error();
    // The parser itself accepts a bare key, as "Escape" in the first table shows. The forms in
    // this file must have at least one modifier.
    EXPECT_TRUE(parsed->control || parsed->shift || parsed->alt) << line;
  }
  EXPECT_GT(forms, 0);
}

}  // namespace
}  // namespace parlowen::accelerator
