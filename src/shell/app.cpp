/*
 * Runs the GTK application: its single instance, its windows with their WebKit views, and the ways
 * in which other code reaches them. run() enters the main loop, the first activation calls
 * on_ready, and create_windows() sets up the shared web context before add_window() builds each
 * window and loads its page. windows_ maps labels to the live widgets; closing usually hides a
 * window, and destroying one removes its entry. GTK belongs to the loop's thread, so emit(),
 * quit() and the window, tray and shortcut calls hand their work to loop_.
 */
#include "shell/app.h"

#include <exception>
#include <stop_token>

#include "commands/dispatch.h"
#include "config/identity.h"
#include "config/security.h"
#include "error.h"
#include "logging.h"
#include "process.h"
#include "runtime.h"
#include "shell/bridge.h"
#include "shell/handlers.h"
#include "shell/navigation.h"
#include "shell/page_process.h"
#include "shell/recordings_server.h"
#include "shell/scheme.h"
#include "shell/shortcut.h"
#include "shell/tray.h"
#include "state.h"
#include "updater/service.h"

namespace parlowen::shell {

namespace {

constexpr const char* kTarget = "parlowen_lib::shell";
// The signal name in add_window() spells this handler name out after its "::", so the two must
// change together; otherwise page messages would not reach on_message().
constexpr const char* kHandlerName = "parlowen";

// The updater of this program: its settings, its version and the installed program file.
std::unique_ptr<updater::Service> make_updater(const config::Context& context) {
  const auto* settings = context.config.plugins.get("updater");
  return std::make_unique<updater::Service>(
      settings ? updater::settings_from(*settings) : std::unexpected(std::string("the updater has no settings")),
      context.package_info.version, updater::program_file());
}

}  // namespace

std::shared_ptr<GtkApp> GtkApp::create(config::Context context, Options options) {
  return std::shared_ptr<GtkApp>(new GtkApp(std::move(context), std::move(options)));
}

// The updater is made from the member context_, as the parameter has been moved from by then.
GtkApp::GtkApp(config::Context context, Options options)
    : AppHandle(4, 4), context_(std::move(context)), options_(std::move(options)), updater_(make_updater(context_)) {
  // A dispatch function given in the options is kept; the usual command dispatch is only the
  // default.
  if (!options_.dispatch)
    options_.dispatch = [](AppHandlePtr app, std::string name, nlohmann::json args, const auto& order, auto done) {
      commands::dispatch_command(std::move(app), std::move(name), std::move(args), order, std::move(done));
    };
  // The windows' WM_CLASS (both parts) and the Wayland app id: the identifier, which names the
  // desktop entry and its StartupWMClass, so the desktop puts the windows under the entry.
  // GTK's start sets the class anew from the program name: ours follows it.
  g_set_prgname(context_.config.identifier.c_str());
  // The name of the windows that have no title of their own (the tray's menu and icon); GLib
  // takes it once a process.
  static const bool named = (g_set_application_name(context_.package_info.name.c_str()), true);
  (void)named;
  // The identifier also makes the program single-instance: a second process with the same id
  // passes its activation to the first one, where on_activate() runs again.
  gtk_app_ = gtk_application_new(context_.config.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect_after(gtk_app_, "startup", G_CALLBACK(+[](GApplication* app, gpointer) {
                           gdk_set_program_class(g_application_get_application_id(app));
                         }),
                         nullptr);
  g_signal_connect(gtk_app_, "activate",
                   G_CALLBACK(+[](GtkApplication*, gpointer self) { static_cast<GtkApp*>(self)->on_activate(); }),
                   this);
}

GtkApp::~GtkApp() {
  recordings_.reset();  // it serves on the runtime
  release_core();
  if (gtk_app_) g_object_unref(gtk_app_);
  if (web_) g_object_unref(web_);
}

// Blocks until the application ends. The loop is closed only afterwards, when nothing would run
// newly posted work any more.
int GtkApp::run(int argc, char** argv) {
  const int status = g_application_run(G_APPLICATION(gtk_app_), argc, argv);
  loop_.end();
  return status;
}

// Posted instead of called directly, so any thread may ask for it; it returns before the
// application has ended.
void GtkApp::quit() {
  loop_.post([this] { g_application_quit(G_APPLICATION(gtk_app_)); });
}

void GtkApp::restart() {
  // Set before the quit is posted, so the flag already stands when run() returns.
  restart_requested_ = true;
  quit();
}

void GtkApp::install_folders(Result<std::filesystem::path> data_dir, Result<std::filesystem::path> cache_dir) {
  set_folders(std::move(data_dir), std::move(cache_dir));
}

void GtkApp::install_state(std::unique_ptr<state::AppState> state) { set_state(std::move(state)); }

void GtkApp::install_tray(std::unique_ptr<Tray> tray) { tray_ = std::move(tray); }

void GtkApp::on_activate() {
  // A second start hands over to this one.
  if (activated_) {
    if (on_reopen) on_reopen(*this);
    log::debug(kTarget, "Another start handed over");
    return;
  }
  activated_ = true;
  // GApplication ends by itself once nothing uses it. The hold keeps it running without any
  // window, until g_application_quit(), which ends it in spite of holds.
  g_application_hold(G_APPLICATION(gtk_app_));
  if (on_ready) on_ready(*this);
}

// Null for an unknown label. The pointer is good only until forget_window() erases the entry, so
// look it up anew after anything that may destroy the window.
GtkApp::Window* GtkApp::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

const GtkApp::Window* GtkApp::find(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

WebKitWebView* GtkApp::view(std::string_view label) const {
  const auto* w = find(label);
  return w ? w->view : nullptr;
}

GtkWindow* GtkApp::window(std::string_view label) const {
  const auto* w = find(label);
  return w ? w->window : nullptr;
}

// Runs on the loop's thread. The scheme, its security setting and the automation flag must all be
// on the web context before the first add_window(), which starts loading a page at once.
void GtkApp::create_windows() {
  const auto& identifier = context_.config.identifier;
  web_ = make_web_context(config::app_data_dir(identifier), config::app_cache_dir(identifier));
  WebKitWebContext* web = web_;
  keep_page_cache_off_disk(web);
  webkit_web_context_register_uri_scheme(
      web, std::string(kScheme).c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<GtkApp*>(data);
        // The origin is passed as a function, so the recordings server starts only when a request
        // asks for it; the answer is empty when there is no server.
        serve_scheme_request(request, self->context_, [self]() -> std::string_view {
          auto* files = self->recordings();
          return files ? std::string_view(files->origin()) : std::string_view{};
        });
      },
      this, nullptr);
  // Secure, so module scripts run; never local, which stops them.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web),
                                                        std::string(kScheme).c_str());
  webkit_web_context_set_automation_allowed(web, options_.automation);
  if (options_.automation) {
    g_signal_connect(web, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       // An automation session that asks for a view gets the existing main one,
                       // not a new view. The lookup happens at the time of asking, so the window
                       // need not exist when the session starts.
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) -> WebKitWebView* {
                                          return static_cast<GtkApp*>(s)->view("main");
                                        }),
                                        self);
                     }),
                     this);
  }

  const auto& icon = context_.default_window_icon;
  if (icon.rgba) {
    // The pixbuf borrows the pixels without copying them, so the icon's data must stay in place
    // while GTK uses the icon. Rows are packed RGBA at four bytes a pixel: a width of 32 gives a
    // row stride of 128.
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                 static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }

  // The first window created lends its web process to all later ones, so the order in the
  // configuration decides which view is built on the web context itself.
  WebKitWebView* related = nullptr;
  for (const auto& config : context_.config.app.windows) {
    if (!config.create) continue;
    auto& w = add_window(config, related);
    if (!related) related = w.view;
  }
}

// Equal minimum and maximum hints pin the size: 400 by 300 as both leaves the user nothing to
// drag. The hints replace those set before, so another call moves the window to a new fixed size.
void set_fixed_size(GtkWindow* window, int width, int height) {
  // Not GTK's own "not resizable": such a window never gets smaller than its view's natural
  // size, which is the page's size at the time.
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(window, nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  // The value only has to be non-null: has_fixed_size() tests for its presence.
  g_object_set_data(G_OBJECT(window), "parlowen-fixed-size", GINT_TO_POINTER(1));
  gtk_window_resize(window, width, height);
}

bool has_fixed_size(GtkWindow* window) { return g_object_get_data(G_OBJECT(window), "parlowen-fixed-size") != nullptr; }

// Builds the view and its window, stores them under the label, then connects the signals and loads
// the page. Signal handlers look windows up in windows_, so the entry has to be there before any
// of them can run.
GtkApp::Window& GtkApp::add_window(const config::WindowConfig& config, WebKitWebView* related) {
  Window w;
  w.label = config.label;
  w.commands = runtime().make_serial();
  w.content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(w.content, kHandlerName, nullptr);

  // The later views share the first one's web process and take its automation flag (WebKit
  // refuses the flag beside a related view).
  w.view =
      related
          ? WEBKIT_WEB_VIEW(
                g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", w.content, "related-view", related, nullptr))
          : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_, "user-content-manager", w.content,
                                         "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
  // The view holds its own reference to the content manager, so ours can go; w.content stays valid
  // as long as the view lives.
  g_object_unref(w.content);
  if (!related) webkit_web_view_set_settings(w.view, webkit_settings_new());

  w.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(w.window, config.title.c_str());
  gtk_window_set_default_size(w.window, static_cast<int>(config.width), static_cast<int>(config.height));
  // One limit may be given alone: a minimum width of 600 without a height becomes 600 by 0, which
  // leaves the height free.
  if (config.min_width || config.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(config.min_width.value_or(0));
    hints.min_height = static_cast<int>(config.min_height.value_or(0));
    gtk_window_set_geometry_hints(w.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  // Comes after the minimum size on purpose: its hints replace those above, so a window that is
  // not resizable keeps its configured size whatever minimum is set.
  if (!config.resizable) set_fixed_size(w.window, static_cast<int>(config.width), static_cast<int>(config.height));
  if (config.center) gtk_window_set_position(w.window, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(w.window, config.decorations ? TRUE : FALSE);
  gtk_window_set_keep_above(w.window, config.always_on_top ? TRUE : FALSE);
  gtk_window_set_accept_focus(w.window, config.focusable ? TRUE : FALSE);
  if (config.label != "overlay") {
    // The pages' background (--page-bg) from the start: a window shown before its page has
    // painted is not white or empty meanwhile.
    const GdkRGBA page{245 / 255.0, 237 / 255.0, 225 / 255.0, 1};
    webkit_web_view_set_background_color(w.view, &page);
  } else {
    // A see-through overlay: without a compositor its corners are black.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_window_get_screen(w.window)))
      gtk_widget_set_visual(GTK_WIDGET(w.window), rgba);
    // Stops GTK from painting the theme's background, which would cover what lies behind the clear
    // view.
    gtk_widget_set_app_paintable(GTK_WIDGET(w.window), TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w.view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  gtk_application_add_window(gtk_app_, w.window);

  auto [it, inserted] = windows_.emplace(config.label, std::move(w));
  Window& stored = it->second;
  // Both widgets carry their own copy of the label, freed with them, because the signal handlers
  // below get only the widget and need the label to find the entry.
  g_object_set_data_full(G_OBJECT(stored.window), "parlowen-label", g_strdup(config.label.c_str()), g_free);
  g_object_set_data_full(G_OBJECT(stored.view), "parlowen-label", g_strdup(config.label.c_str()), g_free);

  g_signal_connect(stored.content, "script-message-with-reply-received::parlowen",
                   G_CALLBACK(+[](WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) -> gboolean {
                     auto* app = static_cast<GtkApp*>(self);
                     // The signal names only the content manager. Each window has its own, so it
                     // tells which page sent the message. TRUE tells WebKit that the reply is
                     // being taken care of.
                     for (auto& [label, win] : app->windows_)
                       if (win.content == content) {
                         app->on_message(win, value, reply);
                         return TRUE;
                       }
                     return FALSE;
                   }),
                   this);
  g_signal_connect(
      stored.view, "decide-policy",
      G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                     gpointer self) -> gboolean {
        auto* app = static_cast<GtkApp*>(self);
        // TRUE tells WebKit that the decision has been made here; FALSE leaves it to WebKit's
        // default handling.
        return decide_navigation(decision, type, [app](const std::string& uri) { app->open_external(uri); }) ? TRUE
                                                                                                             : FALSE;
      }),
      this);
  g_signal_connect(stored.view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "parlowen-label"));
                     const char* uri = webkit_web_view_get_uri(view);
                     log::debug(kTarget, "Page of {} loaded: {}", label ? label : "?", uri ? uri : "");
                   }),
                   nullptr);
  // TRUE keeps GTK from destroying the window. After FALSE it is destroyed, and the "destroy"
  // handler below takes over.
  g_signal_connect(
      stored.window, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer self) -> gboolean {
        const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "parlowen-label"));
        return static_cast<GtkApp*>(self)->on_close_request(label) ? TRUE : FALSE;
      }),
      this);
  // The entry must go with the window, or find() would hand out pointers to dead widgets.
  g_signal_connect(stored.window, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer self) {
                     const char* label =
                         static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "parlowen-label"));
                     if (label) static_cast<GtkApp*>(self)->forget_window(label);
                   }),
                   this);

  const std::string uri = std::string(kOrigin) + "/" + config.url.value;
  // The function tells recover_page() whether the recorder is busy: true only when it can be
  // locked and its phase is not Idle, and false as long as no state is installed.
  recover_page(stored.view, config.label, uri, [this] {
    if (!has_state()) return false;
    auto rec = state().recorder.lock();
    return rec && (*rec)->phase() != audio::recorder::RecorderPhase::Idle;
  });
  // Loading starts last, with all handlers connected, so no message or event of the first page is
  // missed.
  webkit_web_view_load_uri(stored.view, uri.c_str());
  // The view is shown even in a window that stays hidden: gtk_widget_show() does not reach
  // children, so show_window() would otherwise bring up an empty window.
  gtk_widget_show(GTK_WIDGET(stored.view));
  if (config.visible) gtk_widget_show(GTK_WIDGET(stored.window));
  return stored;
}

void GtkApp::forget_window(const std::string& label) { windows_.erase(label); }

// Gives true when the close has been dealt with and the window must live on, false when GTK may
// destroy it. A listed label without an entry still gives true.
bool GtkApp::on_close_request(const std::string& label) {
  // Closing a window hides it: pages cannot create windows. The update dialog keeps its state
  // for its next showing; the settings page's "Re-run Setup Wizard" shows `setup` again.
  if (label != "main" && label != "overlay" && label != "update" && label != "setup") return false;
  auto* w = find(label);
  if (!w) return true;
  gtk_widget_hide(GTK_WIDGET(w->window));
  // Closing the wizard ends its run without completing setup: its page is loaded afresh, and
  // what the old page had waiting (downloads, the countdown) ends with it.
  if (label == "setup") webkit_web_view_reload(w->view);
  return true;
}

// Returns without waiting for the opener. A failure is only logged, as the caller gets no result.
void GtkApp::open_external(const std::string& url) {
  process::Command command("xdg-open", {url});
  restore_shader_cache(command);
  auto child = process::spawn(std::move(command));
  if (!child) {
    log::warn(kTarget, "Failed to open {}: {}", url, child.error().display());
    return;
  }
  // Reaped off the loop thread, on a thread that the runtime joins at its end; a browser that
  // the opener became and that outlives the program is let go then, not waited for.
  auto shared = std::make_shared<process::Child>(std::move(*child));
  try {
    runtime().start_thread([shared](std::stop_token stop) {
      // There is no deadline, so only the opener's end or the stop request finishes the wait. A
      // wait that succeeds without an exit result was stopped, and that child is released.
      auto ended = shared->wait_until(std::chrono::steady_clock::time_point::max(), stop);
      if (ended && !*ended) shared->release();
    });
  } catch (const std::exception& e) {
    log::warn(kTarget, "Failed to reap the opener of {}: {}", url, e.what());
  }
}

// Starts the server on the first call and remembers the attempt, not just its success: when it is
// disabled or fails to start, later calls return null without trying or warning again.
RecordingsServer* GtkApp::recordings() {
  if (recordings_tried_) return recordings_.get();
  recordings_tried_ = true;
  if (!context_.config.app.security.asset_protocol.enable) return nullptr;
  const auto data_dir = app_data_dir();
  auto scope = config::AssetScope::make(context_.config.app.security.asset_protocol.scope,
                                        data_dir ? std::optional(*data_dir) : std::nullopt);
  auto started = RecordingsServer::start(runtime().executor(), std::move(scope), std::string(kOrigin));
  if (started)
    recordings_ = std::move(*started);
  else
    log::warn(kTarget, "{}", started.error());
  return recordings_.get();
}

// Runs on the loop's thread. An empty label means every window; an unknown one reaches none.
void GtkApp::deliver(std::string_view label, const std::string& script) {
  for (auto& [name, w] : windows_) {
    if (!label.empty() && name != label) continue;
    const char* uri = webkit_web_view_get_uri(w.view);
    // Views with no page yet, or with a page outside the app's own addresses, are passed over. The
    // script is not kept for them, so a page that loads later does not get it.
    if (!uri || !is_app_uri(uri)) continue;
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

// The script is built here, on the calling thread, so the payload need not outlive the call.
// Success means only that delivery is queued, not that a page has received the event.
Result<void> GtkApp::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  if (!loop_.post([this, script = event_script(event, payload)] { deliver({}, script); }))
    return error::fail(error::ShellError{"the event loop has ended"});
  return {};
}

// An ended loop counts as no window, since this call has no way to report an error.
bool GtkApp::has_window(std::string_view label) {
  auto r = loop_.call<bool>([this, l = std::string(label)]() -> Result<bool> { return find(l) != nullptr; });
  return r && *r;
}

// An unknown label is an error here, not false, so callers can tell a hidden window from a missing
// one.
Result<bool> GtkApp::is_window_visible(std::string_view label) {
  return loop_.call<bool>([this, l = std::string(label)]() -> Result<bool> {
    auto* w = window(l);
    if (!w) return error::fail(error::ShellError{"window not found"});
    return gtk_widget_get_visible(GTK_WIDGET(w)) != 0;
  });
}

Result<void> GtkApp::show_window(std::string_view label) {
  return loop_.call<void>([this, l = std::string(label)]() -> Result<void> {
    auto* w = window(l);
    if (!w) return error::fail(error::ShellError{"window not found"});
    gtk_widget_show(GTK_WIDGET(w));
    return {};
  });
}

// Only hides: the entry, the view and its page stay, so show_window() brings back the same page.
Result<void> GtkApp::hide_window(std::string_view label) {
  return loop_.call<void>([this, l = std::string(label)]() -> Result<void> {
    auto* w = window(l);
    if (!w) return error::fail(error::ShellError{"window not found"});
    gtk_widget_hide(GTK_WIDGET(w));
    return {};
  });
}

Result<void> GtkApp::focus_window(std::string_view label) {
  return loop_.call<void>([this, l = std::string(label)]() -> Result<void> {
    auto* w = window(l);
    if (!w) return error::fail(error::ShellError{"window not found"});
    // Presenting also shows a hidden window, so no show_window() is needed first.
    gtk_window_present(w);
    return {};
  });
}

Result<void> GtkApp::set_tray_recording_text(std::string_view text) {
  return loop_.call<void>([this, t = std::string(text)]() -> Result<void> {
    if (!tray_) return error::fail(error::ShellError{"no tray"});
    tray_->set_recording_text(t);
    return {};
  });
}

Result<void> GtkApp::register_global_shortcut(std::string_view accelerator) {
  return loop_.call<void>([this, a = std::string(accelerator)]() -> Result<void> {
    // Made on the first registration and kept from then on, even when bind() fails, so later calls
    // bind the same object. The accelerator can change while the action stays the same.
    if (!shortcut_) shortcut_ = std::make_unique<Shortcut>([this] { on_global_shortcut(*this); });
    return shortcut_->bind(a);
  });
}

// Succeeds as well when no shortcut was ever registered. The object stays, ready for the next
// bind().
Result<void> GtkApp::unregister_global_shortcut() {
  return loop_.call<void>([this]() -> Result<void> {
    if (shortcut_) shortcut_->unbind();
    return {};
  });
}

}  // namespace parlowen::shell
