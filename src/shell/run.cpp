#include "shell/run.h"

#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stop_token>
#include <system_error>
#include <thread>

#include "audio/backend.h"
#include "audio/pulse_backend.h"
#include "commands/api.h"
#include "config/identity.h"
#include "logging.h"
#include "parlowen_ui_assets.h"
#include "shell/app.h"
#include "shell/handlers.h"
#include "shell/page_process.h"
#include "shell/tray.h"
#include "shell/tray_icon.h"
#include "startup.h"
#include "state.h"
#include "updater/service.h"

namespace parlowen::shell {

namespace {

// A start that cannot go on, told where its user looks: standard error (never the log file)
// and, for a start from the desktop, a dialog in place of the windows. Ends the program once
// the dialog is closed.
[[noreturn]] void stop_on_the_desktop(GtkApp& app, const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  for (const char* label : {"main", "setup", "overlay", "update"})
    if (auto* window = app.window(label)) gtk_widget_hide(GTK_WIDGET(window));
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                             "Parlowen could not start");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", line.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Parlowen");
  gtk_dialog_run(GTK_DIALOG(dialog));
  _exit(1);
}

// GLib, GTK and WebKit messages into the program's log, at their levels.
GLogWriterOutput forward_glib(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  std::string_view domain = "glib";
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    if (fields[i].length < 0 && key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
    if (fields[i].length < 0 && key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
  }
  log::Level to = log::Level::Debug;
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
    to = log::Level::Error;
  else if (level & G_LOG_LEVEL_WARNING)
    to = log::Level::Warn;
  else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO))
    to = log::Level::Info;
  log::write(to, domain, message);
  return G_LOG_WRITER_HANDLED;
}

constexpr const char* kWaitingText = "Waiting for another program to release parlowen.db\u2026";
constexpr int kQuitResponse = 1;

// The core's start off the event loop: while it waits out another program's write lock the
// loop goes on, so the desktop shows the wait with a Quit, and a later start of the program
// is handed over at once. Its members are the loop thread's.
class CoreStart {
 public:
  explicit CoreStart(GtkApp& app) : app_(app) {}
  CoreStart(const CoreStart&) = delete;
  CoreStart& operator=(const CoreStart&) = delete;

  // The folders and the log here, the database on a thread of its own; once that is done,
  // the desktop's set-up on the loop.
  void begin() {
    const auto& identifier = app_.context().config.identifier;
    auto data_dir = config::app_data_dir(identifier);
    if (!data_dir) stop_on_the_desktop(app_, "failed to resolve app data dir: " + data_dir.error().display());
    auto cache_dir = config::app_cache_dir(identifier);
    app_.install_folders(*data_dir, cache_dir);
    if (auto logged = startup::start_log(*data_dir); !logged) stop_on_the_desktop(app_, logged.error());
    try {
      thread_ = std::jthread([this, data = *data_dir, cache = std::move(cache_dir)](std::stop_token stop) {
        const startup::LockWait wait{[this] { app_.loop().post([this] { show_waiting(); }); }, stop};
        auto conn = std::make_shared<Expected<db::Connection>>(startup::start_database(data, cache, wait));
        app_.loop().post([this, conn] { started(std::move(*conn)); });
      });
    } catch (const std::system_error& e) {
      stop_on_the_desktop(app_, std::string("failed to start the database thread: ") + e.what());
    }
  }

  // A later start of the program while the core starts: the waiting window, if shown, comes
  // forward. Answers false once the core has started.
  bool reopen() {
    if (app_.has_state()) return false;
    if (waiting_) gtk_window_present(GTK_WINDOW(waiting_));
    return true;
  }

  // Once the loop has ended: a start that still waits is stopped, and its thread joined.
  void end() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void show_waiting() {
    if (done_ || waiting_) return;
    waiting_ =
        gtk_message_dialog_new(nullptr, GtkDialogFlags{}, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", kWaitingText);
    gtk_window_set_title(GTK_WINDOW(waiting_), "Parlowen");
    gtk_dialog_add_button(GTK_DIALOG(waiting_), "_Quit", kQuitResponse);
    gtk_dialog_set_default_response(GTK_DIALOG(waiting_), kQuitResponse);
    // Closed, it hides: the start goes on, and a later start brings it back.
    g_signal_connect(waiting_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    g_signal_connect(waiting_, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer self) {
                       if (response == kQuitResponse) static_cast<CoreStart*>(self)->quit();
                     }),
                     this);
    gtk_window_present(GTK_WINDOW(waiting_));
  }

  void quit() {
    thread_.request_stop();
    gtk_widget_hide(waiting_);
    app_.quit();
  }

  void started(Expected<db::Connection> conn) {
    done_ = true;
    if (waiting_) gtk_widget_destroy(std::exchange(waiting_, nullptr));
    if (thread_.get_stop_token().stop_requested()) return;  // quitting
    if (!conn) stop_on_the_desktop(app_, conn.error());
    if (auto done = setup_app(app_, std::move(*conn)); !done) stop_on_the_desktop(app_, done.error());
  }

  GtkApp& app_;
  std::jthread thread_;
  bool done_ = false;
  GtkWidget* waiting_ = nullptr;
};

}  // namespace

Expected<void> setup_app(GtkApp& app, db::Connection conn) {
  // GLib's, GTK's and WebKit's messages join the log from here on.
  g_log_set_writer_func(forward_glib, nullptr, nullptr);
  app.install_state(std::make_unique<state::AppState>(std::move(conn)));
  // The windows once the state is there: no page's command finds the core missing.
  app.create_windows();

  auto tray = Tray::create(
      app.context().config.identifier, tray_icon_png(), [&app](std::string_view id) { on_tray_menu_event(app, id); },
      [&app](TrayClick click) { on_tray_icon_event(app, click); });
  if (!tray) return std::unexpected(tray.error().display());
  app.install_tray(std::move(*tray));

  startup::choose_start_window(app);
  commands::api::start_api_at_launch(app.shared_from_this());
  startup::register_start_shortcut(app);

  if (auto* overlay = app.window("overlay")) gtk_window_stick(overlay);
  return {};
}

int run(int argc, char** argv) { return run(argc, argv, {}); }

int run(int argc, char** argv, GtkApp::Dispatch dispatch) {
  keep_shader_cache_off_disk();
  // Resolved before an update can be renamed over it: a restart runs what is installed then.
  const auto& installed = updater::program_file();
  // Recordings capture through the sound server (the audio layer has no host of its own).
  static audio::backend::HostOverride sound(audio::pulse_backend::host());
  auto context = startup::build_context(config::AssetSet(ui_assets::program()));
  // --automation lets WebKitWebDriver drive the pages (tests only); there is no other option.
  bool automation = false;
  for (int i = 1; i < argc; ++i) automation = automation || std::string_view(argv[i]) == "--automation";
  auto app = GtkApp::create(std::move(context), {.automation = automation, .dispatch = std::move(dispatch)});
  CoreStart start(*app);
  app->on_ready = [&start](GtkApp&) { start.begin(); };
  app->on_reopen = [&start](GtkApp& running) {
    if (!start.reopen()) (void)startup::show_pending_setup(running);
  };
  const int status = app->run(1, argv);
  start.end();
  if (app->has_state()) on_run_event(*app, RunEvent::Exit);
  std::fflush(stdout);
  std::fflush(stderr);
  if (app->restart_requested()) {
    // The new program gets none of this one's descriptors beyond the standard three.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // Not /proc/self/exe: after an update it names the old, deleted file.
    ::execv(installed.empty() ? "/proc/self/exe" : installed.c_str(), argv);
    std::fprintf(stderr, "failed to restart: %s\n", std::strerror(errno));
    _exit(1);
  }
  // Nothing shared is torn down under live threads: the process ends here.
  _exit(status);
}

}  // namespace parlowen::shell
