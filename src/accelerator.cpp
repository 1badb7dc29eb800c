/*
 * Turns the text of a shortcut into modifier flags and one X keysym name. parse cuts the text at
 * each "+", upper-cases the piece and either sets a flag or passes it to key_of, which tries
 * letters, digits, keypad and function keys before the table of named keys. Nothing is kept
 * between calls, and a failure comes back as a message quoting the text.
 */
#include "accelerator.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <optional>
#include <utility>

namespace parlowen::accelerator {

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes above 127 can be.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The level-1 keysyms of the keypad's digits (with Num Lock off), which is what binds.
constexpr std::array<const char*, 10> kKeypad = {"KP_Insert", "KP_End",   "KP_Down", "KP_Next", "KP_Left",
                                                 "KP_Begin",  "KP_Right", "KP_Home", "KP_Up",   "KP_Prior"};

// The left column must be in upper case, since key_of compares it exactly with a name that parse
// has already upper-cased.
constexpr std::pair<const char*, const char*> kNamed[] = {
    {"SPACE", "space"},    {"ENTER", "Return"},
    {"TAB", "Tab"},        {"BACKSPACE", "BackSpace"},
    {"DELETE", "Delete"},  {"ESCAPE", "Escape"},
    {"HOME", "Home"},      {"END", "End"},
    {"PAGEUP", "Page_Up"}, {"PAGEDOWN", "Page_Down"},
    {"UP", "Up"},          {"DOWN", "Down"},
    {"LEFT", "Left"},      {"RIGHT", "Right"},
    {"-", "minus"},        {"=", "equal"},
    {"[", "bracketleft"},  {"]", "bracketright"},
    {"\\", "backslash"},   {";", "semicolon"},
    {"'", "apostrophe"},   {",", "comma"},
    {".", "period"},       {"/", "slash"},
    {"`", "grave"},
};

// Expects an upper-case name. Letters go back to lower case for the keysym, so "R" gives "r"; a
// lone "F" is taken here as a letter, before the function keys.
std::optional<std::string> key_of(const std::string& name) {
  if (name.size() == 1 && std::isalpha(static_cast<unsigned char>(name[0])))
    return std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(name[0]))));
  if (name.size() == 1 && std::isdigit(static_cast<unsigned char>(name[0]))) return name;
  if (name.size() == 4 && name.starts_with("NUM") && std::isdigit(static_cast<unsigned char>(name[3])))
    return kKeypad[static_cast<std::size_t>(name[3] - '0')];
  // "F12" makes n 1, then 12. "F05" fails on its leading zero and "F25" on the range.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'F') {
    int n = 0;
    for (std::size_t i = 1; i < name.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(name[i]))) return std::nullopt;
      n = n * 10 + (name[i] - '0');
    }
    if (name[1] != '0' && n >= 1 && n <= 24) return "F" + std::to_string(n);
    return std::nullopt;
  }
  for (const auto& [text, keysym] : kNamed) {
    if (name == text) return std::string(keysym);
  }
  return std::nullopt;
}

}  // namespace

Expected<Accelerator> parse(std::string_view text) {
  Accelerator out;
  bool have_key = false;
  std::size_t start = 0;
  // A trailing "+" leaves start at the end of the text, so the next token is empty and is refused,
  // as is an empty text.
  while (true) {
    const auto plus = text.find('+', start);
    const auto token = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    const auto name = upper(token);
    if (name.empty()) return std::unexpected(fmt::format("Unexpected empty token while parsing hotkey: \"{}\"", text));
    // Tested before the modifiers, so "R+Shift" fails as well as "R+T". A repeated modifier only
    // sets its flag again.
    if (have_key) return std::unexpected(fmt::format("Found a key after the main key in hotkey: \"{}\"", text));
    if (name == "CMDORCTRL" || name == "COMMANDORCONTROL" || name == "CMD" || name == "COMMAND" || name == "CTRL" ||
        name == "CONTROL") {
      out.control = true;
    } else if (name == "SHIFT") {
      out.shift = true;
    } else if (name == "ALT" || name == "OPTION") {
      out.alt = true;
    } else if (auto key = key_of(name)) {
      out.key = std::move(*key);
      have_key = true;
    } else {
      return std::unexpected(fmt::format("Couldn't recognize \"{}\" as a valid key for hotkey", token));
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!have_key) return std::unexpected(fmt::format("No main key in hotkey: \"{}\"", text));
  return out;
}

}  // namespace parlowen::accelerator
