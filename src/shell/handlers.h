#pragma once

// What the shell does on a tray menu item, the global shortcut and the exit.

#include <string_view>

#include "app_handle.h"
#include "runtime.h"
#include "shell/tray.h"

namespace parlowen::shell {

class GtkApp;

// The shell's handlers, called on the event-loop thread.
void on_tray_menu_event(GtkApp& app, std::string_view item_id);
// A left click, once released, does what "Show Window" does; other clicks nothing.
void on_tray_icon_event(GtkApp& app, TrayClick click);
void on_global_shortcut(GtkApp& app);
enum class RunEvent { Exit };
void on_run_event(GtkApp& app, RunEvent event);

// Starts a recording when the recorder is idle, stops it otherwise.
runtime::Task<void> toggle_recording_from_tray(AppHandlePtr app);

}  // namespace parlowen::shell
