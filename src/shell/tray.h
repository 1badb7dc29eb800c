#pragma once

// The tray icon and its menu, through ayatana-appindicator.

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

typedef struct _AppIndicator AppIndicator;

namespace parlowen::shell {

// A click on the tray icon: its button, and whether it was released.
struct TrayClick {
  enum class Button { Left, Middle, Right };
  Button button = Button::Left;
  bool up = false;
};

// The tray icon (StatusNotifier, through ayatana-appindicator) and its four-item menu.
// Loop thread only.
//
// The icon's clicks reach the program only in the XEmbed fallback, where a right click opens
// the menu and every other button press and release goes to `on_click`. A StatusNotifier host
// asks ayatana's item only for its menu, which it opens on the left click too, and for
// "SecondaryActivate" (a middle click), which activates a menu item of the program's choosing:
// the library exports no "Activate" for the left click.
class Tray {
 public:
  // Decodes the icon's PNG ("Failed to load tray icon" when it cannot), writes it into a
  // private folder of the runtime directory and builds the menu; `on_item` gets the id
  // of the chosen item.
  static Result<std::unique_ptr<Tray>> create(std::string_view id, std::span<const unsigned char> png,
                                              std::function<void(std::string_view)> on_item,
                                              std::function<void(TrayClick)> on_click);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  void set_recording_text(const std::string& text);
  // A click on the icon, for on_click.
  void clicked(TrayClick click);

 private:
  Tray() = default;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* recording_item_ = nullptr;
  std::filesystem::path icon_dir_;
  std::function<void(std::string_view)> on_item_;
  std::function<void(TrayClick)> on_click_;
};

}  // namespace parlowen::shell
