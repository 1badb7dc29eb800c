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

// The tray icon (StatusNotifier, through ayatana-appindicator) and its four-item menu.
// Loop thread only.
class Tray {
 public:
  // Decodes the icon's PNG ("Failed to load tray icon" when it cannot), writes it into a
  // private folder of the runtime directory and builds the menu; `on_item` gets the id
  // of the chosen item.
  static Result<std::unique_ptr<Tray>> create(std::string_view id, std::span<const unsigned char> png,
                                              std::function<void(std::string_view)> on_item);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  void set_recording_text(const std::string& text);

 private:
  Tray() = default;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* recording_item_ = nullptr;
  std::filesystem::path icon_dir_;
  std::function<void(std::string_view)> on_item_;
};

}  // namespace parlowen::shell
