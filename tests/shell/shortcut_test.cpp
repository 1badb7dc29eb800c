/*
 * Checks how shortcut text as the settings store it becomes the accelerator text that keybinder
 * takes, and which text is refused. Both tests go through a table of inputs with one direct call
 * for each.
 */
#include <gtest/gtest.h>

#include "shell/shortcut.h"

namespace parlowen::shell {
namespace {

TEST(KeybinderAccelerator, MapsEveryFormTheSettingsRecorderWrites) {
  // The Cmd and Ctrl spellings all end as <Control>, a lone letter comes out in upper case, and
  // num7 becomes KP_Home, the keypad key's name without Num Lock.
  const std::pair<const char*, const char*> cases[] = {
      {"CmdOrCtrl+Shift+R", "<Control><Shift>R"},
      {"CommandOrControl+a", "<Control>A"},
      {"Cmd+Alt+7", "<Control><Alt>7"},
      {"Control+Option+F12", "<Control><Alt>F12"},
      {"Ctrl+F24", "<Control>F24"},
      {"Shift+num7", "<Shift>KP_Home"},
      {"Shift+num0", "<Shift>KP_Insert"},
      {"Alt+Space", "<Alt>space"},
      {"Ctrl+Enter", "<Control>Return"},
      {"Ctrl+Backspace", "<Control>BackSpace"},
      {"Ctrl+PageUp", "<Control>Page_Up"},
      {"Ctrl+PageDown", "<Control>Page_Down"},
      {"Ctrl+Escape", "<Control>Escape"},
      {"Ctrl+-", "<Control>minus"},
      {"Ctrl+=", "<Control>equal"},
      {"Ctrl+[", "<Control>bracketleft"},
      {"Ctrl+]", "<Control>bracketright"},
      {"Ctrl+\\", "<Control>backslash"},
      {"Ctrl+;", "<Control>semicolon"},
      {"Ctrl+'", "<Control>apostrophe"},
      {"Ctrl+,", "<Control>comma"},
      {"Ctrl+.", "<Control>period"},
      {"Ctrl+/", "<Control>slash"},
      {"Ctrl+`", "<Control>grave"},
  };
  for (const auto& [text, keys] : cases) {
    auto mapped = keybinder_accelerator(text);
    // Fatal, because the next line dereferences the result.
    ASSERT_TRUE(mapped) << text << ": " << mapped.error();
    EXPECT_EQ(*mapped, keys) << text;
  }
}

TEST(KeybinderAccelerator, RefusesWhatItCannotName) {
  // F0 and F25 lie just outside the range whose top, F24, maps above; "Ctrl+num" lacks its digit
  // and "Ctrl+" its key.
  for (const char* text : {"", "Ctrl+Shift+Foo", "Hyper+R", "Ctrl+F25", "Ctrl+F0", "Ctrl+num", "Ctrl+"}) {
    EXPECT_FALSE(keybinder_accelerator(text)) << text;
  }
}

}  // namespace
}  // namespace parlowen::shell
