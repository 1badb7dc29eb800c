#pragma once

// The application handle of the probes (the program's core as a child process of a test):
// no windows, every event printed as "event <name> <payload>" on standard output.

#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "app_handle.h"
#include "db/connection.h"
#include "error.h"
#include "startup.h"
#include "state.h"

namespace parlowen::test {

// One line on standard output, flushed, whole among the threads that print.
inline void say(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lk(mutex);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

class ProbeApp : public AppHandle {
 public:
  // The core started as the program starts it (startup::start_core) on `data` and `cache`;
  // the fatal line when that start fails.
  static Expected<std::shared_ptr<ProbeApp>> start(const std::filesystem::path& data,
                                                   const std::filesystem::path& cache) {
    auto conn = startup::start_core(data, cache);
    if (!conn) return std::unexpected(conn.error());
    return std::make_shared<ProbeApp>(data, cache, std::move(*conn));
  }

  ProbeApp(const std::filesystem::path& data, const std::filesystem::path& cache, db::Connection conn)
      : AppHandle(2, 2) {
    set_folders(data, cache);
    set_state(std::make_unique<state::AppState>(std::move(conn)));
  }
  ~ProbeApp() override { release_core(); }

  Result<void> emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    say("event " + std::string(event) + " " + payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return {};
  }
  bool has_window(std::string_view) override { return false; }
  Result<bool> is_window_visible(std::string_view) override { return false; }
  Result<void> show_window(std::string_view) override { return {}; }
  Result<void> hide_window(std::string_view) override { return {}; }
  Result<void> focus_window(std::string_view) override { return {}; }
  Result<void> set_tray_recording_text(std::string_view) override { return {}; }
  Result<void> register_global_shortcut(std::string_view) override { return {}; }
  Result<void> unregister_global_shortcut() override { return {}; }
};

}  // namespace parlowen::test
