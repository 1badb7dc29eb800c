#include "shell/app.h"

#include <libsoup/soup.h>

#include <cstdio>
#include <unistd.h>

#include "commands/common.h"
#include "commands/dispatch.h"
#include "config/security.h"
#include "error.h"
#include "logging.h"
#include "process.h"
#include "runtime.h"
#include "shell/handlers.h"
#include "shell/recordings_server.h"
#include "shell/shortcut.h"
#include "shell/tray.h"
#include "state.h"

namespace parlowen::shell {

namespace {

constexpr const char* kTarget = "parlowen_lib::shell";
constexpr const char* kHandlerName = "parlowen";

std::string json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

const char* media_type(std::string_view path) {
  static constexpr std::pair<std::string_view, const char*> kTypes[] = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},   {".woff2", "font/woff2"},
      {".svg", "image/svg+xml"}, {".png", "image/png"},   {".json", "application/json"}, {".ico", "image/x-icon"},
  };
  for (const auto& [ext, type] : kTypes)
    if (path.ends_with(ext)) return type;
  return "application/octet-stream";
}

// The reply to one page invocation, answered at most once and only on the loop thread.
class Reply {
 public:
  Reply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() {
    if (!reply_) return;
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }

  // {"ok": value} or {"error": text}; the page resolves or rejects with it.
  void answer(const nlohmann::ordered_json& body) {
    if (!reply_) return;
    const auto text = json_text(body);
    JSCValue* value = jsc_value_new_from_json(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
    reply_ = nullptr;
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// Destroys a reply on the loop thread; one left to another thread when the loop has ended
// is dropped unanswered (the process is ending).
using ReplyPtr = std::shared_ptr<Reply>;
ReplyPtr make_reply(Loop& loop, WebKitScriptMessageReply* reply, JSCContext* context) {
  return ReplyPtr(new Reply(reply, context), [&loop](Reply* r) {
    if (loop.on_loop_thread()) delete r;
  });
}

nlohmann::ordered_json ok(nlohmann::ordered_json value) { return {{"ok", std::move(value)}}; }
nlohmann::ordered_json failed(std::string text) { return {{"error", std::move(text)}}; }

bool is_external_link(std::string_view uri) {
  for (std::string_view scheme : {"mailto:", "tel:", "http:", "https:"})
    if (uri.starts_with(scheme)) return true;
  return false;
}

}  // namespace

bool is_app_uri(std::string_view uri) {
  return uri.starts_with(kOrigin) && (uri.size() == kOrigin.size() || uri[kOrigin.size()] == '/');
}

std::shared_ptr<GtkApp> GtkApp::create(config::Context context, Options options) {
  return std::shared_ptr<GtkApp>(new GtkApp(std::move(context), std::move(options)));
}

GtkApp::GtkApp(config::Context context, Options options)
    : AppHandle(4, 4), context_(std::move(context)), options_(std::move(options)) {
  if (!options_.dispatch) options_.dispatch = commands::dispatch_command;
  gtk_app_ = gtk_application_new(context_.config.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(gtk_app_, "activate", G_CALLBACK(+[](GtkApplication*, gpointer self) {
                     static_cast<GtkApp*>(self)->on_activate();
                   }),
                   this);
}

GtkApp::~GtkApp() {
  recordings_.reset();  // it serves on the runtime
  release_core();
  if (gtk_app_) g_object_unref(gtk_app_);
}

int GtkApp::run(int argc, char** argv) {
  const int status = g_application_run(G_APPLICATION(gtk_app_), argc, argv);
  loop_.end();
  return status;
}

void GtkApp::quit() {
  loop_.post([this] { g_application_quit(G_APPLICATION(gtk_app_)); });
}

void GtkApp::restart() {
  restart_requested_ = true;
  quit();
}

void GtkApp::install_folders(Result<std::filesystem::path> data_dir, Result<std::filesystem::path> cache_dir) {
  set_folders(std::move(data_dir), std::move(cache_dir));
}

void GtkApp::install_state(std::unique_ptr<state::AppState> state) { set_state(std::move(state)); }

void GtkApp::install_tray(std::unique_ptr<Tray> tray) { tray_ = std::move(tray); }

void GtkApp::on_activate() {
  // A second start hands over to this one: a reopen, which shows nothing.
  if (activated_) return;
  activated_ = true;
  g_application_hold(G_APPLICATION(gtk_app_));
  create_windows();
  if (on_ready) on_ready(*this);
}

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

void GtkApp::create_windows() {
  WebKitWebContext* web = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(
      web, std::string(kScheme).c_str(),
      [](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkApp*>(self)->serve(request); }, this, nullptr);
  // Secure, so module scripts run; never local, which stops them.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web),
                                                        std::string(kScheme).c_str());
  webkit_web_context_set_automation_allowed(web, options_.automation);
  if (options_.automation) {
    g_signal_connect(web, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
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
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                 static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr,
                                                 nullptr);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }

  WebKitWebView* related = nullptr;
  for (const auto& config : context_.config.app.windows) {
    if (!config.create) continue;
    auto& w = add_window(config, related);
    if (!related) related = w.view;
  }
}

GtkApp::Window& GtkApp::add_window(const config::WindowConfig& config, WebKitWebView* related) {
  Window w;
  w.label = config.label;
  w.content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(w.content, kHandlerName, nullptr);

  // The later views share the first one's web process and take its automation flag (WebKit
  // refuses the flag beside a related view).
  w.view = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", w.content,
                                                  "related-view", related, nullptr))
                   : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", w.content,
                                                  "is-controlled-by-automation", options_.automation ? TRUE : FALSE,
                                                  nullptr));
  g_object_unref(w.content);
  if (!related) webkit_web_view_set_settings(w.view, webkit_settings_new());

  w.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(w.window, config.title.c_str());
  gtk_window_set_default_size(w.window, static_cast<int>(config.width), static_cast<int>(config.height));
  if (config.min_width || config.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(config.min_width.value_or(0));
    hints.min_height = static_cast<int>(config.min_height.value_or(0));
    gtk_window_set_geometry_hints(w.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(w.window, config.resizable ? TRUE : FALSE);
  if (!config.resizable) gtk_widget_set_size_request(GTK_WIDGET(w.view), static_cast<int>(config.width), static_cast<int>(config.height));
  if (config.center) gtk_window_set_position(w.window, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(w.window, config.decorations ? TRUE : FALSE);
  gtk_window_set_keep_above(w.window, config.always_on_top ? TRUE : FALSE);
  gtk_window_set_accept_focus(w.window, config.focusable ? TRUE : FALSE);
  if (config.label == "overlay") {
    // A see-through overlay: without a compositor its corners are black.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_window_get_screen(w.window)))
      gtk_widget_set_visual(GTK_WIDGET(w.window), rgba);
    gtk_widget_set_app_paintable(GTK_WIDGET(w.window), TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w.view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  gtk_application_add_window(gtk_app_, w.window);

  auto [it, inserted] = windows_.emplace(config.label, std::move(w));
  Window& stored = it->second;
  g_object_set_data_full(G_OBJECT(stored.window), "parlowen-label", g_strdup(config.label.c_str()), g_free);
  g_object_set_data_full(G_OBJECT(stored.view), "parlowen-label", g_strdup(config.label.c_str()), g_free);

  g_signal_connect(stored.content, "script-message-with-reply-received::parlowen",
                   G_CALLBACK(+[](WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) -> gboolean {
                     auto* app = static_cast<GtkApp*>(self);
                     for (auto& [label, win] : app->windows_)
                       if (win.content == content) {
                         app->on_message(win, value, reply);
                         return TRUE;
                       }
                     return FALSE;
                   }),
                   this);
  g_signal_connect(stored.view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) -> gboolean {
                     return static_cast<GtkApp*>(self)->decide_policy(decision, type) ? TRUE : FALSE;
                   }),
                   this);
  g_signal_connect(stored.view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "parlowen-label"));
                     const char* uri = webkit_web_view_get_uri(view);
                     log::debug(kTarget, "Page of {} loaded: {}", label ? label : "?", uri ? uri : "");
                   }),
                   nullptr);
  g_signal_connect(stored.window, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer self) -> gboolean {
                     const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "parlowen-label"));
                     return static_cast<GtkApp*>(self)->on_close_request(label) ? TRUE : FALSE;
                   }),
                   this);
  g_signal_connect(stored.window, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer self) {
                     const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "parlowen-label"));
                     if (label) static_cast<GtkApp*>(self)->forget_window(label);
                   }),
                   this);

  const std::string uri = std::string(kOrigin) + "/" + config.url.value;
  webkit_web_view_load_uri(stored.view, uri.c_str());
  gtk_widget_show(GTK_WIDGET(stored.view));
  if (config.visible) gtk_widget_show(GTK_WIDGET(stored.window));
  return stored;
}

void GtkApp::forget_window(const std::string& label) { windows_.erase(label); }

bool GtkApp::on_close_request(const std::string& label) {
  // Closing a window hides it: nothing can create one again. The update dialog keeps its
  // state for its next showing, the setup wizard is shown again by "Re-run Setup Wizard".
  if (label == "main" || label == "overlay" || label == "update" || label == "setup") {
    if (auto* w = window(label)) gtk_widget_hide(GTK_WIDGET(w));
    return true;
  }
  return false;
}

void GtkApp::serve(WebKitURISchemeRequest* request) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  std::optional<std::string> body = is_app_uri(uri) ? context_.assets.get(path) : std::nullopt;

  const int status = body ? 200 : 404;
  if (!body) body.emplace("Not Found");
  const gsize size = body->size();
  auto* bytes = new std::string(std::move(*body));
  GInputStream* stream = g_memory_input_stream_new_from_data(
      bytes->data(), static_cast<gssize>(size), [](gpointer) {});
  g_object_set_data_full(G_OBJECT(stream), "parlowen-body", bytes, [](gpointer b) { delete static_cast<std::string*>(b); });

  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, status == 200 ? media_type(path) : "text/plain");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (status == 200 && context_.assets.is_page(path)) {
    // The media elements load recordings from the recordings server.
    auto* files = recordings();
    const auto policy = config::page_policy(context_.config.app.security, context_.assets, path,
                                            files ? std::string_view(files->origin()) : std::string_view{});
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void GtkApp::on_message(const Window& from, JSCValue* value, WebKitScriptMessageReply* raw_reply) {
  auto reply = make_reply(loop_, raw_reply, jsc_value_get_context(value));
  const char* uri = webkit_web_view_get_uri(from.view);
  // Another origin in a view reaches nothing.
  if (!uri || !is_app_uri(uri)) {
    reply->answer(failed("Invocations are only accepted from the application's pages"));
    return;
  }
  commands::CommandResult<commands::Invocation> invocation;
  {
    gchar* text = jsc_value_to_json(value, 0);
    invocation = commands::read_invocation(text ? text : "");
    g_free(text);
  }
  if (!invocation) {
    reply->answer(failed(std::move(invocation.error())));
    return;
  }
  std::string name = std::move(invocation->cmd);
  nlohmann::json args = std::move(invocation->args);
  const std::string label = from.label;

  if (name == kAssetUrlOperation) {
    auto* files = recordings();
    if (!args.is_object() || !args.contains("path") || !args["path"].is_string()) {
      reply->answer(failed("an asset URL needs a path"));
    } else if (!files) {
      reply->answer(failed("The recordings server is not available"));
    } else {
      reply->answer(ok(files->url_for(args["path"].get<std::string>())));
    }
    return;
  }
  if (name.starts_with("plugin:")) {
    if (auto allowed = context_.authority.check(name, label, config::PageOrigin::Local); !allowed) {
      reply->answer(failed(allowed.error()));
      return;
    }
    auto result = shell_operation(label, name, args);
    // The shell's own text, without the prefix that commands give its errors.
    reply->answer(result ? ok(std::move(*result)) : failed(commands::shell_text(result.error())));
    return;
  }

  auto self = std::static_pointer_cast<GtkApp>(shared_from_this());
  runtime().spawn([self, name, args, label, reply]() -> runtime::Task<void> {
    nlohmann::ordered_json body;
    try {
      auto pending = self->options_.dispatch(self, name, args);
      auto result = co_await std::move(pending);
      body = result ? ok(std::move(*result)) : failed(std::move(result.error()));
    } catch (...) {
      body = failed(error::describe_current("command failed"));
    }
    self->loop().post([self, label, reply, body = std::move(body)] {
      // Only a view that still shows the program's page gets the answer.
      WebKitWebView* v = self->view(label);
      const char* now = v ? webkit_web_view_get_uri(v) : nullptr;
      if (now && is_app_uri(now)) reply->answer(body);
    });
  });
}

Result<nlohmann::ordered_json> GtkApp::shell_operation(std::string_view label, std::string_view name,
                                                      const nlohmann::json& args) {
  const auto bar = name.find('|');
  const std::string family(name.substr(7, bar == std::string_view::npos ? std::string_view::npos : bar - 7));
  const std::string op(bar == std::string_view::npos ? std::string_view{} : name.substr(bar + 1));
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
    return std::nullopt;
  };
  const std::string target = text_arg("label").value_or(std::string(label));
  auto shell_error = [](std::string text) -> Result<nlohmann::ordered_json> { return error::fail(error::ShellError{std::move(text)}); };

  if (family == "window") {
    Window* w = find(target);
    if (!w) return shell_error("window not found");
    GtkWindow* win = w->window;
    if (op == "show") { gtk_widget_show(GTK_WIDGET(win)); return nullptr; }
    if (op == "hide") { gtk_widget_hide(GTK_WIDGET(win)); return nullptr; }
    if (op == "set_focus") { gtk_window_present(win); return nullptr; }
    if (op == "is_visible") return gtk_widget_get_visible(GTK_WIDGET(win)) != 0;
    if (op == "close") {
      if (!on_close_request(target)) gtk_widget_destroy(GTK_WIDGET(win));
      return nullptr;
    }
    if (op == "set_size") {
      const auto& size = args.is_object() && args.contains("value") ? args["value"] : args;
      if (!size.is_object() || !size.contains("width") || !size.contains("height") || !size["width"].is_number() ||
          !size["height"].is_number())
        return shell_error("a size needs width and height");
      const int width = static_cast<int>(size["width"].get<double>());
      const int height = static_cast<int>(size["height"].get<double>());
      if (gtk_window_get_resizable(win)) {
        gtk_widget_set_size_request(GTK_WIDGET(w->view), -1, -1);
        gtk_window_resize(win, width, height);
      } else {
        // GTK holds a window the user cannot resize at its default size and its view's
        // request and ignores a resize of it: both move, and the resize happens while the
        // window may be resized.
        gtk_widget_set_size_request(GTK_WIDGET(w->view), width, height);
        gtk_window_set_default_size(win, width, height);
        gtk_window_set_resizable(win, TRUE);
        gtk_window_resize(win, width, height);
        gtk_window_set_resizable(win, FALSE);
      }
      return nullptr;
    }
    if (op == "start_dragging") {
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
      GdkSeat* seat = gdk_display_get_default_seat(display);
      gint x = 0, y = 0;
      gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
      gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
      return nullptr;
    }
    return shell_error("unsupported window operation: " + op);
  }
  if (family == "event" && (op == "emit" || op == "emit_to")) {
    const auto event = text_arg("event");
    if (!event) return shell_error("an event needs a name");
    const nlohmann::ordered_json payload = args.contains("payload") ? nlohmann::ordered_json(args["payload"]) : nlohmann::ordered_json();
    const std::string script = "window.__parlowenEvent&&window.__parlowenEvent(" + json_text(*event) + "," + json_text(payload) + ")";
    deliver(op == "emit_to" ? std::string_view(target) : std::string_view{}, script);
    return nullptr;
  }
  if (family == "app" && op == "version") return context_.package_info.version.text();
  if (family == "opener" && op == "open_url") {
    const auto url = text_arg("url");
    if (!url || !context_.authority.allows_open_url(*url, text_arg("with"))) return shell_error("Not allowed to open this URL");
    open_external(*url);
    return nullptr;
  }
  if (family == "process" && op == "exit") {
    quit();
    return nullptr;
  }
  if (family == "process" && op == "restart") {
    restart();
    return nullptr;
  }
  if (family == "updater") return shell_error("Updates are not available in this build");
  return shell_error("unsupported operation: " + std::string(name));
}

bool GtkApp::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return false;  // the default: use
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw ? raw : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) {
    webkit_policy_decision_use(decision);
    return true;
  }
  // Links to the outside open in the user's programs; every other navigation is ignored.
  const bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                    type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  webkit_policy_decision_ignore(decision);
  if (link && webkit_navigation_action_is_user_gesture(action) && is_external_link(uri)) open_external(uri);
  return true;
}

void GtkApp::open_external(const std::string& url) {
  auto child = process::spawn(process::Command("xdg-open", {url}));
  if (!child) {
    log::warn(kTarget, "Failed to open {}: {}", url, child.error().display());
    return;
  }
  // Reaped off the loop thread.
  auto shared = std::make_shared<process::Child>(std::move(*child));
  std::thread([shared] { (void)shared->wait(); }).detach();
}

RecordingsServer* GtkApp::recordings() {
  if (recordings_tried_) return recordings_.get();
  recordings_tried_ = true;
  if (!context_.config.app.security.asset_protocol.enable) return nullptr;
  const auto data_dir = app_data_dir();
  auto scope = config::AssetScope::make(context_.config.app.security.asset_protocol.scope,
                                        data_dir ? std::optional(*data_dir) : std::nullopt);
  auto started = RecordingsServer::start(runtime().executor(), std::move(scope), std::string(kOrigin));
  if (started) recordings_ = std::move(*started);
  else log::warn(kTarget, "{}", started.error());
  return recordings_.get();
}

void GtkApp::deliver(std::string_view label, const std::string& script) {
  for (auto& [name, w] : windows_) {
    if (!label.empty() && name != label) continue;
    const char* uri = webkit_web_view_get_uri(w.view);
    if (!uri || !is_app_uri(uri)) continue;
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

Result<void> GtkApp::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  std::string script =
      "window.__parlowenEvent&&window.__parlowenEvent(" + json_text(std::string(event)) + "," + json_text(payload) + ")";
  if (!loop_.post([this, script = std::move(script)] { deliver({}, script); }))
    return error::fail(error::ShellError{"the event loop has ended"});
  return {};
}

bool GtkApp::has_window(std::string_view label) {
  auto r = loop_.call<bool>([this, l = std::string(label)]() -> Result<bool> { return find(l) != nullptr; });
  return r && *r;
}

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
    if (!shortcut_) shortcut_ = std::make_unique<Shortcut>([this] { on_global_shortcut(*this); });
    return shortcut_->bind(a);
  });
}

Result<void> GtkApp::unregister_global_shortcut() {
  return loop_.call<void>([this]() -> Result<void> {
    if (shortcut_) shortcut_->unbind();
    return {};
  });
}

}  // namespace parlowen::shell
