#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string_view>

#include "error.h"

namespace parlowen {

namespace state {
struct AppState;
}
namespace runtime {
class Runtime;
}

// What the core uses of the desktop shell: the shared state, the runtime, the per-user
// folders, events to the windows, the windows by label and the tray's recording item.
// The GTK shell implements it; tests use a recording fake. Shared by every task that
// needs it, so always held as a std::shared_ptr.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  virtual state::AppState& state() = 0;
  virtual runtime::Runtime& runtime() = 0;

  virtual Result<std::filesystem::path> app_data_dir() = 0;
  virtual Result<std::filesystem::path> app_cache_dir() = 0;

  // Broadcasts an event to every window.
  virtual Result<void> emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

  // Windows by label ("main", "setup", "update", "overlay").
  virtual bool has_window(std::string_view label) = 0;
  virtual Result<bool> is_window_visible(std::string_view label) = 0;
  virtual Result<void> show_window(std::string_view label) = 0;
  virtual Result<void> hide_window(std::string_view label) = 0;
  virtual Result<void> focus_window(std::string_view label) = 0;

  // Sets the text of the tray menu's start/stop recording item.
  virtual Result<void> set_tray_recording_text(std::string_view text) = 0;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

}  // namespace parlowen
