#include "shell/handlers.h"

#include "commands/recording.h"
#include "lifecycle.h"
#include "logging.h"
#include "shell/app.h"
#include "startup.h"
#include "state.h"

namespace parlowen::shell {

namespace {
constexpr const char* kTarget = "parlowen_lib";

void show_and_focus(GtkApp& app, std::string_view label) {
  if (!app.has_window(label)) return;
  (void)app.show_window(label);
  (void)app.focus_window(label);
}

bool is_idle(AppHandle& app) {
  auto recorder = app.state().recorder.lock();
  return recorder && (*recorder)->phase() == audio::recorder::RecorderPhase::Idle;
}

void log_stop_failure(const std::string& why) { log::error(kTarget, "Failed to stop recording from tray: {}", why); }

// On a thread of its own: a stop waits for no free thread of the runtime or its pool.
void stop_from_tray(const AppHandlePtr& app) {
  try {
    app->runtime().start_thread([app](std::stop_token) {
      if (auto stopped = commands::recording::stop_recording_now(app); !stopped) log_stop_failure(stopped.error());
    });
  } catch (const std::exception& e) {
    log_stop_failure(e.what());
  }
}
}  // namespace

void on_tray_menu_event(GtkApp& app, std::string_view item_id) {
  if (item_id == "quit") {
    app.quit();
  } else if (item_id == "show_main") {
    // While setup is pending the main window holds nothing but its gate: the wizard comes instead.
    if (!startup::show_pending_setup(app)) show_and_focus(app, "main");
  } else if (item_id == "show_recorder") {
    show_and_focus(app, "overlay");
  } else if (item_id == "toggle_recording") {
    AppHandlePtr handle = app.shared_from_this();
    if (!is_idle(*handle))
      stop_from_tray(handle);
    else
      app.runtime().run_detached([handle]() { return toggle_recording_from_tray(handle); });
  }
}

void on_tray_icon_event(GtkApp& app, TrayClick click) {
  if (click.button == TrayClick::Button::Left && click.up) on_tray_menu_event(app, "show_main");
}

void on_global_shortcut(GtkApp& app) {
  if (!app.has_window("overlay")) return;
  const auto visible = app.is_window_visible("overlay");
  if (visible && *visible) {
    (void)app.hide_window("overlay");
  } else {
    show_and_focus(app, "overlay");
  }
}

runtime::Task<void> toggle_recording_from_tray(AppHandlePtr app) {
  if (is_idle(*app)) {
    // On the blocking pool, as the windows' start: the sound server may take seconds to open
    // the microphone.
    auto starting = app->runtime().spawn_blocking([&app] { return commands::recording::start_recording(app); });
    auto started = co_await std::move(starting);
    if (!started) log::error(kTarget, "Failed to start recording from tray: {}", started.error());
  } else {
    auto stopping = commands::recording::stop_recording(app);
    auto stopped = co_await std::move(stopping);
    if (!stopped) log_stop_failure(stopped.error());
  }
}

void on_run_event(GtkApp& app, RunEvent event) {
  if (event != RunEvent::Exit) return;
  // A recording in progress is finished first, so that its session does not stay `recording`;
  // then the engine child is stopped.
  lifecycle::on_exit(app.shared_from_this());
}

}  // namespace parlowen::shell
