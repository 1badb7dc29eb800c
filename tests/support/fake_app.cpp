/*
 * Stands in for the desktop shell: it records what the core asks for and answers from simple
 * in-memory state, while database and state are real and live in a temp folder. Calls from the
 * core and reads from the test may come from different threads, so one mutex guards the records,
 * windows, shortcuts and hooks. Emitted events also wake waiting tests. A test gets its app from
 * create and hands it back through release.
 */
#include "support/fake_app.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "startup.h"

namespace parlowen::test {

std::shared_ptr<FakeApp> FakeApp::create() {
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<FakeApp> app(new FakeApp());
  app->set_folders(app->dir_ / "data", app->dir_ / "cache");
  // The folders are set first, then the database is prepared in the data folder, and the state
  // takes over the connection. A failure here records a test failure and answers null, which
  // callers have to check.
  auto conn = startup::prepare_database(app->dir_ / "data");
  if (!conn) {
    ADD_FAILURE() << conn.error();
    return nullptr;
  }
  app->set_state(std::make_unique<state::AppState>(std::move(*conn)));
  for (const char* label : {"main", "setup", "update", "overlay"}) app->windows_[label] = false;
  return app;
}

void FakeApp::release(std::shared_ptr<FakeApp>& app) {
  // Up to 500 waits of 10 ms make about 5 seconds. After that this reference is dropped anyway,
  // and the last remaining owner destroys the app.
  for (int i = 0; app && app.use_count() > 1 && i < 500; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  app.reset();
}

// The temp folder goes last, after the runtime and the database that use it.
FakeApp::~FakeApp() { release_core(); }

void FakeApp::fail_data_dir(bool fail) {
  fail_data_dir_ = fail;
  update_folders();
}

void FakeApp::fail_cache_dir(bool fail) {
  fail_cache_dir_ = fail;
  update_folders();
}

void FakeApp::update_folders() {
  const auto unknown = [] { return Result<std::filesystem::path>(error::fail(error::ShellError{"unknown path"})); };
  // Both folders are set again from both flags, so switching one failure leaves the other as it
  // was.
  set_folders(fail_data_dir_ ? unknown() : dir_ / "data", fail_cache_dir_ ? unknown() : dir_ / "cache");
}

Result<void> FakeApp::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    // The payload is copied into the record, so later changes by the caller do not show in it.
    events_.push_back({std::string(event), payload});
    // Under the lock, so observers see the events in the recorded order.
    if (on_emit_) on_emit_(events_.back());
  }
  changed_.notify_all();
  return {};
}

void FakeApp::on_emit(std::function<void(const Event&)> observer) {
  std::lock_guard<std::mutex> lk(mutex_);
  on_emit_ = std::move(observer);
}

bool FakeApp::has_window(std::string_view label) {
  std::lock_guard<std::mutex> lk(mutex_);
  return windows_.find(label) != windows_.end();
}

Result<bool> FakeApp::is_window_visible(std::string_view label) {
  std::lock_guard<std::mutex> lk(mutex_);
  auto it = windows_.find(label);
  // A missing window is an error, distinct from a hidden one, which answers false.
  if (it == windows_.end()) return error::fail(error::ShellError{"window not found"});
  return it->second;
}

void FakeApp::on_show_window(std::function<void()> hook) {
  std::lock_guard<std::mutex> lk(mutex_);
  on_show_window_ = std::move(hook);
}

Result<void> FakeApp::show_window(std::string_view label) {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    // The hook is copied under the lock and run without it, so it may call back into the fake. The
    // window is looked up only afterwards: a hook that removes it makes this show fail.
    hook = on_show_window_;
  }
  if (hook) hook();
  std::lock_guard<std::mutex> lk(mutex_);
  // Recorded before the lookup, so window_calls() also lists requests that fail.
  window_calls_.push_back("show " + std::string(label));
  auto it = windows_.find(label);
  if (it == windows_.end()) return error::fail(error::ShellError{"window not found"});
  it->second = true;
  return {};
}

Result<void> FakeApp::hide_window(std::string_view label) {
  std::lock_guard<std::mutex> lk(mutex_);
  window_calls_.push_back("hide " + std::string(label));
  auto it = windows_.find(label);
  if (it == windows_.end()) return error::fail(error::ShellError{"window not found"});
  it->second = false;
  return {};
}

Result<void> FakeApp::focus_window(std::string_view label) {
  std::lock_guard<std::mutex> lk(mutex_);
  window_calls_.push_back("focus " + std::string(label));
  // Visibility plays no part: focusing a hidden window succeeds and leaves it hidden.
  if (windows_.find(label) == windows_.end()) return error::fail(error::ShellError{"window not found"});
  return {};
}

Result<void> FakeApp::set_tray_recording_text(std::string_view text) {
  std::lock_guard<std::mutex> lk(mutex_);
  tray_texts_.emplace_back(text);
  return {};
}

Result<void> FakeApp::register_global_shortcut(std::string_view accelerator) {
  std::lock_guard<std::mutex> lk(mutex_);
  shortcut_calls_.push_back("register " + std::string(accelerator));
  if (auto it = refused_shortcuts_.find(accelerator); it != refused_shortcuts_.end()) {
    // A refusal also drops the earlier shortcut. After A registers and B is refused, shortcut() is
    // empty while shortcut_calls() lists both attempts.
    shortcut_.reset();
    return error::fail(error::ShellError{it->second});
  }
  shortcut_ = std::string(accelerator);
  return {};
}

Result<void> FakeApp::unregister_global_shortcut() {
  std::lock_guard<std::mutex> lk(mutex_);
  shortcut_calls_.push_back("unregister");
  shortcut_.reset();
  return {};
}

std::vector<FakeApp::Event> FakeApp::events() const {
  std::lock_guard<std::mutex> lk(mutex_);
  // The answer is a copy made under the lock, so a test can walk it while other threads go on
  // emitting.
  return events_;
}

std::vector<FakeApp::Event> FakeApp::events(const std::string& name) const {
  std::lock_guard<std::mutex> lk(mutex_);
  std::vector<Event> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

std::vector<std::string> FakeApp::tray_texts() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return tray_texts_;
}

std::vector<std::string> FakeApp::window_calls() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return window_calls_;
}

std::vector<std::string> FakeApp::shortcut_calls() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return shortcut_calls_;
}

std::optional<std::string> FakeApp::shortcut() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return shortcut_;
}

bool FakeApp::wait_for_events(const std::function<bool(const std::vector<Event>&)>& done,
                              std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lk(mutex_);
  // The condition is checked at once, so events recorded earlier count, and again after each emit.
  // It runs with mutex_ held and must use only the vector it is given; calling events() from it
  // would deadlock.
  return changed_.wait_for(lk, limit, [&] { return done(events_); });
}

void FakeApp::set_window_visible(const std::string& label, bool visible) {
  std::lock_guard<std::mutex> lk(mutex_);
  // Creates the window if the label is unknown. Neither the show hook nor window_calls() notices
  // this change.
  windows_[label] = visible;
}

void FakeApp::remove_window(const std::string& label) {
  std::lock_guard<std::mutex> lk(mutex_);
  windows_.erase(label);
}

void FakeApp::refuse_shortcut(const std::string& accelerator, const std::string& text) {
  std::lock_guard<std::mutex> lk(mutex_);
  // The refusal lasts for the life of the app; a second one for the same accelerator replaces the
  // text.
  refused_shortcuts_[accelerator] = text;
}

HeldDb FakeApp::db() {
  auto guard = state().db.lock();
  // Throwing ends the test body at once, as there is no connection to hand back.
  if (!guard) throw std::runtime_error("the test's database: " + guard.error().display());
  // The guard moves into the answer, so the lock lasts as long as that object. A reference taken
  // from a temporary HeldDb must not be used after its statement, when the lock is gone.
  return HeldDb(std::move(*guard));
}

}  // namespace parlowen::test
