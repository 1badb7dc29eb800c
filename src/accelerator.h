#pragma once

// Accelerator texts of the global shortcut: modifier and key names joined by "+", such as
// "CmdOrCtrl+Shift+R". Names are matched without regard to case.

#include <expected>
#include <string>
#include <string_view>

#include "error.h"

namespace parlowen::accelerator {

struct Accelerator {
  bool control = false;
  bool shift = false;
  bool alt = false;
  // The key's X keysym name: "r", "5", "F5", "KP_Home", "Return", "minus", ...
  std::string key;

  bool operator==(const Accelerator&) const = default;
};

// Modifiers: CmdOrCtrl, CommandOrControl, Cmd, Command, Ctrl, Control; Shift; Alt, Option.
// Keys: letters, digits, F1-F24, num0-num9 (the keypad), Space, Enter, Tab, Backspace,
// Delete, Escape, Home, End, PageUp, PageDown, Up, Down, Left, Right and - = [ ] \ ; ' , . / `.
// Exactly one key, after the modifiers. A failure answers the reason.
Expected<Accelerator> parse(std::string_view text);

}  // namespace parlowen::accelerator
