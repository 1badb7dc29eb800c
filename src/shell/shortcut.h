#pragma once

// The global shortcut through keybinder (X11 only), and the accelerator texts it takes.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "error.h"

namespace parlowen::shell {

// An accelerator text ("CmdOrCtrl+Shift+R") in keybinder's form ("<Control><Shift>R"), or
// the reason it does not parse.
std::expected<std::string, std::string> keybinder_accelerator(std::string_view accelerator);

// The one global shortcut, through keybinder (X11 only). Loop thread only.
class Shortcut {
 public:
  explicit Shortcut(std::function<void()> on_press);
  ~Shortcut();
  Shortcut(const Shortcut&) = delete;
  Shortcut& operator=(const Shortcut&) = delete;

  // Replaces the bound shortcut; the Shell error with the plain reason when it cannot bind.
  Result<void> bind(std::string_view accelerator);
  void unbind();

 private:
  static void pressed(const char* keystring, void* self);
  std::function<void()> on_press_;
  std::string bound_;
};

}  // namespace parlowen::shell
