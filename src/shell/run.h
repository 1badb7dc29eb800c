#pragma once

// The program's entry: the context built, the shell run, the core started off the event loop,
// and the desktop's one-time set-up once it has.

#include "db/sqlite.h"
#include "error.h"
#include "shell/app.h"

namespace parlowen::shell {

// The program: builds the context on its own thread, then runs the shell; answers the exit
// status. Started with --automation (by WebKitWebDriver, in tests only) its pages can be
// driven through WebDriver.
int run(int argc, char** argv);
// The same with the commands answered by `dispatch` (test and benchmark programs only).
int run(int argc, char** argv, GtkApp::Dispatch dispatch);

// The desktop's one-time set-up on the event-loop thread, once the core has started on `conn`:
// the state, the windows, the tray, the first window, the API and the shortcut. A failure
// answers the line that stops the program.
Expected<void> setup_app(GtkApp& app, db::Connection conn);

}  // namespace parlowen::shell
