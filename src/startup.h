#pragma once

// The steps of start-up: the core's start (the log, the descriptor limit, the database
// prepared and repaired after a crash, however long another program's lock holds it up), the
// first window, the global shortcut, and the context built on a thread of its own.

#include <expected>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app_handle.h"
#include "config/context.h"
#include "db/sqlite.h"
#include "error.h"

namespace parlowen::startup {

// Start-up's window choice: while setup is not complete (`setup_completed` not exactly
// "true", or unreadable), shows and focuses `setup` and hides `main`; missing windows are
// skipped and window errors ignored.
void choose_start_window(AppHandle& app);

// A later start of the program, which hands over to this one, and the tray's "Show Window":
// while setup is not complete it shows and focuses `setup` and answers true; otherwise it
// shows nothing and answers false.
bool show_pending_setup(AppHandle& app);

// Start-up's global shortcut from the settings, registered unless switched off. An
// accelerator that does not parse or cannot be registered is logged as a warning and
// start-up goes on.
void register_start_shortcut(AppHandle& app);

// How a start that meets another program's write lock tells of its wait and is ended:
// `waiting` runs once, on the start's thread, when the first try has waited out the
// connection's lock wait; once `stop` is requested, the wait ends at once and the start
// answers kStopped.
struct LockWait {
  std::function<void()> waiting;
  std::stop_token stop;
};
inline constexpr std::string_view kStopped = "the start was stopped while it waited for parlowen.db";

// The core's start, the one the program makes and the probes that tests kill make: the log
// (start_log), then the database (start_database). Once per process (the log is). A failure
// answers the fatal line that stops start-up.
Expected<db::Connection> start_core(const std::filesystem::path& data_dir,
                                    const Result<std::filesystem::path>& cache_dir);

// Its first half: the log (console and the daily file in `logs` under `data_dir`) with
// whisper.cpp's and ggml's messages in it, the descriptor limit raised, and "Parlowen
// starting — logs at {}". Quick: the program runs it on the event loop.
Expected<void> start_log(const std::filesystem::path& data_dir);

// Its second half: the database prepared (prepare_database), then the interrupted downloads
// finished in `cache_dir` when it was resolved. It may wait for as long as another program
// holds the database's write lock: the program runs it on a thread of its own.
Expected<db::Connection> start_database(const std::filesystem::path& data_dir,
                                        const Result<std::filesystem::path>& cache_dir, const LockWait& lock_wait = {});

// Opens parlowen.db in `data_dir`, brings its schema up to date and seeds the settings,
// templates and model catalogue, then finishes the sessions that a crash left recording
// (from their files in `recordings`), then those it left transcribing. Another program's
// write lock is waited out (`lock_wait`). A failure answers the fatal line that stops
// start-up: the step's message, ": " and the error's debug form.
Expected<db::Connection> prepare_database(const std::filesystem::path& data_dir, const LockWait& lock_wait = {});

// Start-up's repair of the model downloads that a crash, a kill or a quit left
// `downloading`: each is `available` again and its partial file in `cache_dir` is removed;
// so are the leftovers of an engine install and of an update.
void finish_interrupted_downloads(db::Connection& conn, const std::filesystem::path& cache_dir);

// Builds the generated application context on the context builder thread (8 MiB stack)
// and hands it back. A thread that cannot be started ends the process with "unable to
// create thread with 8MiB stack"; a failed build, or anything escaping it, with one line on
// standard error and exit status 101.
config::Context build_context(config::AssetSet assets);

// The same for any build function (the tests give one that looks at the thread).
config::Context build_on_context_thread(const std::function<Expected<config::Context>()>& build);

}  // namespace parlowen::startup
