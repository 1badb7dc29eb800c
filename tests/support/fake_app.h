#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app_handle.h"
#include "runtime.h"
#include "state.h"
#include "support/temp_dir.h"

namespace parlowen::test {

// The program's database held for as long as this lives: in a test's statement
// (`app->db().execute(...)`) for that statement. The program's own tasks (the post-recording
// task, a retry of an owed write) use the same connection on their threads, and a SQLite
// connection is not used from two threads at once.
class HeldDb {
 public:
  explicit HeldDb(Guarded<db::Connection>::Guard guard) : guard_(std::move(guard)) {}

  operator db::Connection&() const { return *guard_; }
  db::Connection& operator*() const { return *guard_; }

  template <class... Args>
  Result<std::int64_t> execute(std::string_view sql, const Args&... args) const {
    return (*guard_).execute(sql, args...);
  }
  template <class... Args>
  Result<db::Statement> query(std::string_view sql, const Args&... args) const {
    return (*guard_).query(sql, args...);
  }
  Result<void> execute_batch(const std::string& sql) const { return (*guard_).execute_batch(sql); }
  std::int64_t last_insert_rowid() const { return (*guard_).last_insert_rowid(); }

 private:
  Guarded<db::Connection>::Guard guard_;
};

// The shell half of the seam, recording what the core asks of it. Its core half is the real
// one, on a prepared database in a temp data directory.
class FakeApp : public AppHandle {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
  };

  // A fresh data and cache directory, a prepared database and the four windows, all hidden.
  static std::shared_ptr<FakeApp> create();
  // Waits (a few seconds at most) until background tasks and threads have let go of the
  // app, then drops it, so that its folder is removed before the test program ends.
  static void release(std::shared_ptr<FakeApp>& app);
  ~FakeApp() override;

  Result<void> emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  bool has_window(std::string_view label) override;
  Result<bool> is_window_visible(std::string_view label) override;
  Result<void> show_window(std::string_view label) override;
  Result<void> hide_window(std::string_view label) override;
  Result<void> focus_window(std::string_view label) override;
  Result<void> set_tray_recording_text(std::string_view text) override;
  Result<void> register_global_shortcut(std::string_view accelerator) override;
  Result<void> unregister_global_shortcut() override;

  // What was recorded so far.
  std::vector<Event> events() const;
  std::vector<Event> events(const std::string& name) const;
  std::vector<std::string> tray_texts() const;
  std::vector<std::string> window_calls() const;    // "show overlay", "focus overlay", ...
  std::vector<std::string> shortcut_calls() const;  // "register CmdOrCtrl+Shift+R", "unregister"
  // The registered accelerator, if any.
  std::optional<std::string> shortcut() const;

  // Waits (up to `limit`) until `done` holds for the recorded events; answers whether it did.
  bool wait_for_events(const std::function<bool(const std::vector<Event>&)>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Called with every event as it is recorded, in order (on the emitting thread, under the
  // fake's lock: the observer must not call back into the fake).
  void on_emit(std::function<void(const Event&)> observer);

  // Test controls.
  // Called as a window is asked to show, before it shows (outside the fake's lock): a shell
  // slow to answer.
  void on_show_window(std::function<void()> hook);
  void set_window_visible(const std::string& label, bool visible);
  void remove_window(const std::string& label);
  // Registering this accelerator fails with `text` (as a shell answers a key it cannot bind).
  void refuse_shortcut(const std::string& accelerator, const std::string& text);
  // The data or cache folder as a shell answers that cannot resolve it.
  void fail_data_dir(bool fail);
  void fail_cache_dir(bool fail);

  // The database for assertions and setup, held while the answer lives: never while the
  // same thread holds it (a command's observer, a test's own guard).
  HeldDb db();

  const TempDir& dir() const { return dir_; }

 private:
  FakeApp() : AppHandle(4, 2) {}

  TempDir dir_;
  bool fail_data_dir_ = false;
  bool fail_cache_dir_ = false;

  void update_folders();

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
  std::function<void(const Event&)> on_emit_;
  std::function<void()> on_show_window_;
  std::vector<std::string> tray_texts_;
  std::vector<std::string> window_calls_;
  std::map<std::string, bool, std::less<>> windows_;
  std::vector<std::string> shortcut_calls_;
  std::optional<std::string> shortcut_;
  std::map<std::string, std::string, std::less<>> refused_shortcuts_;
};

}  // namespace parlowen::test
