#pragma once

// The desktop shell on GTK 3 and WebKitGTK 4.1: the AppHandle that the core talks to.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app_handle.h"
#include "commands/common.h"
#include "config/context.h"
#include "runtime.h"
#include "shell/loop.h"
#include "shell/navigation.h"

namespace parlowen::updater {
class Service;
}

namespace parlowen::shell {

class Tray;
class Shortcut;
class RecordingsServer;

// A window the user cannot resize, at `width` x `height`: equal minimum and maximum size
// hints hold it, and a later call moves it, smaller as well as larger.
void set_fixed_size(GtkWindow* window, int width, int height);
bool has_fixed_size(GtkWindow* window);

// The GTK half of the shell seam: one GtkApplication whose id is the application
// identifier, the four windows of the window table with a WebKit view each, the UI scheme,
// the command bridge and the events to the pages. It owns the shell's services: the tray,
// the global shortcut, the recordings server and the updater's service.
class GtkApp : public AppHandle, public std::enable_shared_from_this<GtkApp> {
 public:
  // Answers a page's command by calling its last argument once, from any thread; the
  // window's order keeps its synchronous commands in the order the page sent them.
  // `commands::dispatch_command` unless a test program gives its own.
  using Dispatch = std::function<void(AppHandlePtr, std::string, nlohmann::json, const runtime::Runtime::Serial&,
                                      runtime::Done<commands::CommandResult<nlohmann::ordered_json>>)>;

  struct Options {
    // Views are created for WebKitWebDriver (tests only).
    bool automation = false;
    Dispatch dispatch;  // empty: commands::dispatch_command
  };

  static std::shared_ptr<GtkApp> create(config::Context context, Options options);
  ~GtkApp() override;

  // Runs the GtkApplication (registration, single instance, the loop) and answers its status.
  int run(int argc, char** argv);
  // Ends the event loop; the exit step then runs in `run`.
  void quit();
  // The same, and the program is then executed again.
  void restart();
  bool restart_requested() const { return restart_requested_; }

  Result<void> emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  bool has_window(std::string_view label) override;
  Result<bool> is_window_visible(std::string_view label) override;
  Result<void> show_window(std::string_view label) override;
  Result<void> hide_window(std::string_view label) override;
  Result<void> focus_window(std::string_view label) override;
  Result<void> set_tray_recording_text(std::string_view text) override;
  Result<void> register_global_shortcut(std::string_view accelerator) override;
  Result<void> unregister_global_shortcut() override;

  // Called once, at the first activation; the windows come with create_windows.
  std::function<void(GtkApp&)> on_ready;
  // Called at each later activation: another start of the program handed over to this one.
  std::function<void(GtkApp&)> on_reopen;

  const config::Context& context() const { return context_; }
  Loop& loop() { return loop_; }

  // Makes the windows of the window table, once the state is given (loop thread, once).
  void create_windows();

  // For set-up: the folders once resolved, the state once the database is prepared, the tray.
  void install_folders(Result<std::filesystem::path> data_dir, Result<std::filesystem::path> cache_dir);
  void install_state(std::unique_ptr<state::AppState> state);
  void install_tray(std::unique_ptr<Tray> tray);
  Tray* tray() const { return tray_.get(); }

  // The view of a window, or null (loop thread only).
  WebKitWebView* view(std::string_view label) const;
  GtkWindow* window(std::string_view label) const;

  // Opens a link outside the program with xdg-open; the child is reaped.
  void open_external(const std::string& url);

  // Sends one event's script to the page of `label`, or every page for an empty label; a
  // view that shows no page of the program gets nothing (loop thread).
  void deliver(std::string_view label, const std::string& script);
  // A close request of the window `label`: every window of the table hides instead; the
  // wizard's page also starts afresh, so that its run ends there. Answers whether the
  // request was handled so (loop thread).
  bool on_close_request(const std::string& label);

  // The recordings server, started at the first call; null when it cannot start (loop thread).
  RecordingsServer* recordings();

  // What the pages' updater operations run on: made with the application from the
  // context's updater settings, it keeps the update that the latest check found.
  updater::Service& updater() { return *updater_; }

 private:
  struct Window {
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::optional<runtime::Runtime::Serial> commands;  // the order of the page's commands
  };

  GtkApp(config::Context context, Options options);

  void on_activate();
  Window& add_window(const config::WindowConfig& config, WebKitWebView* related);
  // The bridge: answers one message of a page (in bridge.cpp).
  void on_message(const Window& from, JSCValue* value, WebKitScriptMessageReply* reply);
  void forget_window(const std::string& label);
  Window* find(std::string_view label);
  const Window* find(std::string_view label) const;

  config::Context context_;
  Options options_;
  Loop loop_;
  GtkApplication* gtk_app_ = nullptr;
  WebKitWebContext* web_ = nullptr;  // the pages' (loop thread)
  bool activated_ = false;
  std::atomic<bool> restart_requested_ = false;
  std::map<std::string, Window, std::less<>> windows_;  // loop thread only
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<Shortcut> shortcut_;
  std::unique_ptr<RecordingsServer> recordings_;
  bool recordings_tried_ = false;
  // Dropped after the runtime that runs its operations has ended.
  std::unique_ptr<updater::Service> updater_;
};

}  // namespace parlowen::shell
