#pragma once

// The global shortcut through keybinder (X11 only), and the accelerator texts it takes.

#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"

namespace parlowen::shell {

// An accelerator text ("CmdOrCtrl+Shift+R") in keybinder's form ("<Control><Shift>R"), or
// the reason it does not parse.
Expected<std::string> keybinder_accelerator(std::string_view accelerator);

// The one global shortcut, through keybinder (X11 only). Loop thread only. Keys held down
// call `on_press` once: the presses the server repeats while they are held are dropped.
class Shortcut {
 public:
  explicit Shortcut(std::function<void()> on_press);
  ~Shortcut();
  Shortcut(const Shortcut&) = delete;
  Shortcut& operator=(const Shortcut&) = delete;

  // Replaces the bound shortcut; the Shell error with the plain reason when it cannot bind.
  Result<void> bind(std::string_view accelerator);
  void unbind();

  // Notes a key event of the root window (a press or a release) and answers whether it is a
  // press the server repeated; those never reach keybinder.
  bool is_repeat(bool press, unsigned keycode, unsigned long time);

 private:
  static void pressed(const char* keystring, void* self);

  std::function<void()> on_press_;
  std::string bound_;
  bool filtering_ = false;
  std::set<unsigned> held_;                                     // keycodes down
  std::optional<std::pair<unsigned, unsigned long>> released_;  // the last release: keycode, time
};

}  // namespace parlowen::shell
