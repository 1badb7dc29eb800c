#pragma once

// The seam between the core and the shell: AppCore owns the state, the runtime and the folders;
// AppHandle adds what only the desktop shell does (events, windows, tray text, global shortcut).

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

// The core half of the shell seam: the shared state, the runtime and the per-user folders,
// owned here whatever shell runs the core. The shell (or a test) gives it the folders it
// resolved and the state once the database is prepared.
class AppCore {
 public:
  virtual ~AppCore();
  AppCore(const AppCore&) = delete;
  AppCore& operator=(const AppCore&) = delete;

  state::AppState& state() { return *state_; }
  // Whether the state is given yet (the core's start may still wait for the database).
  bool has_state() const { return state_ != nullptr; }
  runtime::Runtime& runtime() { return *runtime_; }

  Result<std::filesystem::path> app_data_dir() const { return data_dir_; }
  Result<std::filesystem::path> app_cache_dir() const { return cache_dir_; }
  // `recordings` under the data directory, where every recording's file lives.
  Result<std::filesystem::path> recordings_dir() const;

 protected:
  AppCore(unsigned runtime_threads, unsigned blocking_threads);

  // Each folder, or the shell's error when it could not resolve it; set before tasks run.
  void set_folders(Result<std::filesystem::path> data_dir, Result<std::filesystem::path> cache_dir);
  void set_state(std::unique_ptr<state::AppState> state);
  // Stops the runtime, then drops the state its tasks use; for a shell whose own members
  // must outlive both.
  void release_core();

 private:
  std::unique_ptr<state::AppState> state_;
  std::unique_ptr<runtime::Runtime> runtime_;  // declared after the state, so stopped first
  Result<std::filesystem::path> data_dir_;
  Result<std::filesystem::path> cache_dir_;
};

// The shell half: what only the desktop shell can do, the events to the windows, the windows
// by label and the tray's recording item. The GTK shell implements it; tests use a
// recording fake. Shared by every task that needs it, so always held as a std::shared_ptr.
class AppHandle : public AppCore {
 public:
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

  // The global shortcut: registering replaces any registered one. An accelerator the
  // shell cannot bind answers a Shell error with its plain text.
  virtual Result<void> register_global_shortcut(std::string_view accelerator) = 0;
  virtual Result<void> unregister_global_shortcut() = 0;

 protected:
  using AppCore::AppCore;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

}  // namespace parlowen
