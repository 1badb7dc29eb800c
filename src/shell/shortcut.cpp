/*
 * Parses accelerator texts and keeps at most one key combination grabbed. A key event first meets
 * a GDK filter on the root window, which drops repeated presses; what it lets through reaches
 * keybinder, and from there the callback. The filter's verdict rests on the keycodes held down and
 * the last release, a state that unbinding clears together with the grab.
 */
#include "shell/shortcut.h"

#include <gdk/gdkx.h>
#include <keybinder.h>

#include <array>
#include <cctype>
#include <optional>
#include <vector>

namespace parlowen::shell {

namespace {

// The list has at least one part, so callers may take its last. "Ctrl++" splits into "Ctrl" and
// "+", and "Ctrl+" into "Ctrl" and an empty part, which key() then refuses.
std::vector<std::string_view> split_plus(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto plus = text.find('+', 1);  // a lone "+" key stays a key
    parts.push_back(text.substr(0, plus));
    if (plus == std::string_view::npos) return parts;
    text.remove_prefix(plus + 1);
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Synonyms answer the same string, which is what lets the caller spot a modifier given twice under
// two names.
std::optional<std::string> modifier(std::string_view name) {
  const auto n = lower(name);
  for (const char* ctrl : {"cmdorctrl", "commandorcontrol", "cmd", "command", "ctrl", "control"})
    if (n == ctrl) return "<Control>";
  if (n == "shift") return "<Shift>";
  if (n == "alt" || n == "option") return "<Alt>";
  return std::nullopt;
}

// Single characters are settled first and answer at once; longer names are compared in lower case.
// Letters come out in upper case, so "r" and "R" name the same key.
std::optional<std::string> key(std::string_view name) {
  if (name.size() == 1) {
    const char c = name[0];
    if (std::isalpha(static_cast<unsigned char>(c))) return std::string(1, static_cast<char>(std::toupper(c)));
    if (std::isdigit(static_cast<unsigned char>(c))) return std::string(1, c);
    static constexpr std::pair<char, const char*> kPunctuation[] = {
        {'-', "minus"},      {'=', "equal"},     {'[', "bracketleft"}, {']', "bracketright"},
        {'\\', "backslash"}, {';', "semicolon"}, {'\'', "apostrophe"}, {',', "comma"},
        {'.', "period"},     {'/', "slash"},     {'`', "grave"},
    };
    for (const auto& [p, sym] : kPunctuation)
      if (c == p) return sym;
    return std::nullopt;
  }
  const auto n = lower(name);
  if (n.size() >= 2 && n[0] == 'f') {
    int number = 0;
    for (std::size_t i = 1; i < n.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(n[i]))) return std::nullopt;
      number = number * 10 + (n[i] - '0');
    }
    // The first digit is tested as well as the range, so "F12" passes while "F0", "F05" and "F25"
    // are refused.
    if (n[1] != '0' && number >= 1 && number <= 24) return "F" + std::to_string(number);
    return std::nullopt;
  }
  // The keypad keys' level-1 symbols: keybinder cannot bind KP_7, it binds KP_Home.
  static constexpr std::array<const char*, 10> kKeypad = {"KP_Insert", "KP_End",   "KP_Down", "KP_Next", "KP_Left",
                                                          "KP_Begin",  "KP_Right", "KP_Home", "KP_Up",   "KP_Prior"};
  // "Num7" takes entry 7, KP_Home. The length test keeps names such as "numlock" out.
  if (n.size() == 4 && n.starts_with("num") && std::isdigit(static_cast<unsigned char>(n[3])))
    return kKeypad[static_cast<std::size_t>(n[3] - '0')];
  static constexpr std::pair<std::string_view, const char*> kNamed[] = {
      {"space", "space"},    {"enter", "Return"},       {"tab", "Tab"},   {"backspace", "BackSpace"},
      {"delete", "Delete"},  {"escape", "Escape"},      {"home", "Home"}, {"end", "End"},
      {"pageup", "Page_Up"}, {"pagedown", "Page_Down"}, {"up", "Up"},     {"down", "Down"},
      {"left", "Left"},      {"right", "Right"},
  };
  for (const auto& [from, to] : kNamed)
    if (n == from) return to;
  return std::nullopt;
}

}  // namespace

Expected<std::string> keybinder_accelerator(std::string_view accelerator) {
  if (accelerator.empty()) return std::unexpected("empty accelerator");
  const auto parts = split_plus(accelerator);
  std::string modifiers;
  // Every part but the last must be a modifier; "R+Shift" therefore fails on "R".
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto m = modifier(parts[i]);
    if (!m) return std::unexpected("unknown modifier \"" + std::string(parts[i]) + "\"");
    // "Ctrl+Cmd+R" becomes "<Control>R": the second name maps to text already there. The angle
    // brackets keep one modifier from matching inside another.
    if (modifiers.find(*m) == std::string::npos) modifiers += *m;
  }
  auto k = key(parts.back());
  if (!k) return std::unexpected("unknown key \"" + std::string(parts.back()) + "\"");
  return modifiers + *k;
}

namespace {

// Releases go through is_repeat() too, since it needs them to know which keys are up, but it
// answers false for them, so only presses are ever removed.
GdkFilterReturn drop_repeats(GdkXEvent* raw, GdkEvent*, gpointer self) {
  const auto* event = static_cast<const XEvent*>(raw);
  if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
  return static_cast<Shortcut*>(self)->is_repeat(event->type == KeyPress, event->xkey.keycode, event->xkey.time)
             ? GDK_FILTER_REMOVE
             : GDK_FILTER_CONTINUE;
}

}  // namespace

Shortcut::Shortcut(std::function<void()> on_press) : on_press_(std::move(on_press)) {
  // Ahead of keybinder's filter, which GDK runs after it.
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    gdk_window_add_filter(gdk_get_default_root_window(), drop_repeats, this);
    filtering_ = true;
  }
  keybinder_init();
  // Without this Ctrl+Shift+R never fires.
  keybinder_set_use_cooked_accelerators(FALSE);
}

Shortcut::~Shortcut() {
  unbind();
  // GDK finds the filter by function and data together, so both must match those given in the
  // constructor. Left in place, it would be called with a destroyed object.
  if (filtering_) gdk_window_remove_filter(gdk_get_default_root_window(), drop_repeats, this);
}

// GDK asks the server for detectable auto-repeat, which repeats a held key's press without
// releases; a server without it sends a release and a press with one time stamp instead.
bool Shortcut::is_repeat(bool press, unsigned keycode, unsigned long time) {
  if (!press) {
    held_.erase(keycode);
    released_ = {keycode, time};
    return false;
  }
  // The two halves cover the two kinds of server. With keycode 27, a press at 1000 is new and
  // another at 1500 without a release is a repeat; a release at 2000 followed by a press at 2000
  // is a repeat as well, but a press at 2300 is new.
  const bool repeat = held_.contains(keycode) || released_ == std::pair{keycode, time};
  held_.insert(keycode);
  return repeat;
}

void Shortcut::pressed(const char*, void* self) {
  auto* s = static_cast<Shortcut*>(self);
  if (s->on_press_) s->on_press_();
}

Result<void> Shortcut::bind(std::string_view accelerator) {
  auto keys = keybinder_accelerator(accelerator);
  if (!keys) return error::fail(error::ShellError{keys.error()});
  if (!keybinder_supported()) return error::fail(error::ShellError{"global shortcuts need an X11 session"});
  // The old shortcut is given up only after the text has parsed and the session is known to
  // support grabs, so those two failures leave it working. A failed grab below leaves nothing
  // bound.
  unbind();
  if (!keybinder_bind(keys->c_str(), &Shortcut::pressed, this))
    return error::fail(error::ShellError{"the key combination " + *keys + " is taken or cannot be grabbed"});
  bound_ = *keys;
  return {};
}

void Shortcut::unbind() {
  // A key's release goes elsewhere once its grab is gone.
  held_.clear();
  released_.reset();
  // An empty text means no grab is held, as after a failed bind or an earlier unbind.
  if (bound_.empty()) return;
  keybinder_unbind(bound_.c_str(), &Shortcut::pressed);
  bound_.clear();
}

}  // namespace parlowen::shell
